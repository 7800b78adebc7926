#pragma once

#include <optional>
#include <string>

#include "fernmarch.pb.h"

namespace fernmarch::bridge {

// A number of a species configuration that the server refuses: the field's
// protocol name (for example "lifecycle.maturity_days"), its value as text
// and the range it must lie in.
struct SpeciesFieldProblem {
  std::string field;
  std::string value;
  std::string range;
};

// Checks every number of `config` that the simulation reads: each must be
// finite, durations in days must lie in [0, 1000000], carrying capacity and
// population bounds must not be negative, and the juvenile mortality must lie
// in [0, 1]. Returns the first field that fails, in message order, or none.
// Fields the server does not read are not checked. Pure; safe to call from
// any thread.
std::optional<SpeciesFieldProblem> CheckSpeciesConfig(const v1::SpeciesConfig& config);

}  // namespace fernmarch::bridge
