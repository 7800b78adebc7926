#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace fernmarch::bridge {

// The data document the game sends with "spawn-test" and "trader-observed"
// entity events: one JSON object naming a creature the game created on its
// own and where it stands.
struct RegistrationData {
  std::string uuid;
  std::string speciesID;
  std::string vsEntityCode;
  double x = 0, y = 0, z = 0;  // Blocks; always finite.
};

// Parses `json` as a registration document. Keys match regardless of ASCII
// letter case and, when one appears more than once, the last one wins; a
// missing key or a null value leaves the empty string or 0, other keys are
// ignored whatever they hold. Fails, with a message fit for the log, on text
// that is not JSON, on a document that is not an object, on a known key
// holding the wrong kind of value, on a position that is not a finite number
// (1e400) and on nesting deeper than 10000 levels. Never throws.
util::StatusOr<RegistrationData> ParseRegistrationData(std::string_view json);

}  // namespace fernmarch::bridge
