#pragma once

#include <cstdint>
#include <string>

namespace fernmarch::store {

// Something that happened in the ecosystem: a death, a kill, a spawn, a
// migration between patches, or another report of the bridge.
struct Event {
  std::string Type;       // For example "migration".
  double WorldTime = 0;   // World hours.
  std::string DataJSON;   // JSON details; may be empty.
  std::string UUID;       // Entity concerned, or empty.
  std::string SpeciesID;  // Species concerned, or empty.
  int32_t RegionX = 0;    // Simulation region (8 x 8 chunks) of the event.
  int32_t RegionZ = 0;

  bool operator==(const Event&) const = default;
};

}  // namespace fernmarch::store
