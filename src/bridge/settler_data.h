#pragma once

#include <string_view>

#include "simulation/settler_generator.h"
#include "util/status.h"

namespace fernmarch::bridge {

// Parses a settler's addon data, the JSON object {"name", "role",
// "villageId", "gender"} that the settler generator writes and the game keeps
// up to date. Keys match regardless of ASCII letter case and, when one
// appears more than once, the last one wins; a missing key or a null value
// leaves the empty string, other keys are ignored whatever they hold. Fails,
// with a message fit for the log, on text that is not JSON, on a document
// that is not an object, on a known key holding anything but a string or
// null, and on nesting deeper than 10000 levels. Never throws.
util::StatusOr<simulation::SettlerAddonData> ParseSettlerAddonData(std::string_view json);

}  // namespace fernmarch::bridge
