#pragma once

#include <cstdint>
#include <string>

namespace fernmarch::store {

// A village of the game, as the bridge last reported it.
struct Settlement {
  std::string VillageID;  // Key.
  std::string VillageName;
  std::string VillageType;
  std::string Biome;
  int32_t CenterX = 0;  // Block coordinates of the village centre.
  int32_t CenterY = 0;
  int32_t CenterZ = 0;
  int32_t VillageRadius = 0;   // Blocks.
  double CreatedGameTime = 0;  // World hours.

  bool operator==(const Settlement&) const = default;
};

}  // namespace fernmarch::store
