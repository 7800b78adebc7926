#pragma once

#include <memory>

namespace fernmarch::world {

// One simulation region: 8 x 8 chunks. Chunk (cx, cz) lies in region
// (floor(cx / 8), floor(cz / 8)) (util::ChunkToRegion). This grid is not the
// 16 x 16-chunk climate region grid.
struct Region {
  int X = 0;
  int Z = 0;
  // Persisted and restored; nobody else changes it.
  double HabitatQuality = 1.0;
  // Persisted and restored; nobody else changes it.
  double LastTickTime = 0;
  // 1 (SIM_NAVIGATING) while a player stands in the region, else 0
  // (SIM_STANDARD). Not persisted.
  int SimTier = 0;

  friend bool operator==(const Region&, const Region&) = default;
};

// A stored region as the region store hands it out: an immutable record
// shared with the store.
using RegionPtr = std::shared_ptr<const Region>;

}  // namespace fernmarch::world
