#pragma once

#include <string>
#include <vector>

#include "simulation/species.h"

namespace fernmarch::persist {

// One stored species as the load returns it: the population, seasonal and
// predation figures, the game entity codes and the owning mod. Everything
// else of SpeciesParams is empty until the bridge registers the species
// again.
struct SpeciesRecord {
  simulation::SpeciesParams Params;
  std::vector<simulation::WeightedCode> VsCodes;
  std::string OwnerModId;
};

}  // namespace fernmarch::persist
