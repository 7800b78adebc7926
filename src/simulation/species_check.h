#pragma once

#include <optional>
#include <string>
#include <vector>

#include "simulation/species.h"

namespace fernmarch::simulation {

// A number of a species' settings that the server refuses: the field's name
// in the bridge's protocol (for example "lifecycle.maturity_days"), its value
// as text and the range it must lie in.
struct SpeciesFieldProblem {
  std::string field;
  std::string value;
  std::string range;
};

// Checks every number of a species that the simulation reads, whether it came
// from a handshake or from the database: each must be finite, durations in
// days must lie in [0, 1000000], carrying capacity and population bounds must
// not be negative, and the juvenile mortality must lie in [0, 1]. `codes` are
// the species' game entity codes, whose weights are checked too. Returns the
// first field that fails, in the protocol's message order, or none. Pure;
// safe to call from any thread.
std::optional<SpeciesFieldProblem> CheckSpeciesParams(const SpeciesParams& params,
                                                      const std::vector<WeightedCode>& codes);

}  // namespace fernmarch::simulation
