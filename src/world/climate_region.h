#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/grid.h"

namespace fernmarch::world {

// One climate sample, covering one chunk. The ranges are those the bridge's
// export decoding produces; nothing enforces them.
struct ClimatePixel {
  float Temperature = 0;    // Degrees Celsius, -20 to 40.
  float Rainfall = 0;       // 0 to 1.
  float ForestDensity = 0;  // 0 to 1.
  float ShrubDensity = 0;   // 0 to 1.

  friend bool operator==(const ClimatePixel&, const ClimatePixel&) = default;
};

// The climate map of one climate region: 16 x 16 chunks, one pixel per chunk.
// Pixel (px, pz) is element pz * 16 + px of Climate and covers chunk
// (RegionX * 16 + px, RegionZ * 16 + pz). This grid is not the 8 x 8-chunk
// simulation region grid.
//
// A region decoded from the bridge always holds 256 pixels. One restored from
// storage holds as many as the stored bytes did; such a region is kept and
// persisted as it is, but it is incomplete: IsComplete() is false and
// PixelAt() gives no pixel past the end of Climate. Readers that need the
// whole grid (the patch builder) skip incomplete regions as if absent.
struct ClimateRegion {
  static constexpr int kSize = util::kClimateRegionSizeChunks;  // Pixels per side.
  static constexpr int kPixelCount = kSize * kSize;             // 256.

  int RegionX = 0;
  int RegionZ = 0;
  std::vector<ClimatePixel> Climate;
  // Per-key density maps (raw bytes) forwarded by the bridge; absent when none
  // were sent. Stored and persisted, never read by the simulation.
  std::optional<std::map<std::string, std::string>> AnimalDensity;

  // True when Climate holds exactly 256 pixels.
  bool IsComplete() const;
  // Pixel (x, z) of the grid; none when x or z is outside 0 to 15 or the
  // pixel lies past the end of Climate.
  std::optional<ClimatePixel> PixelAt(int x, int z) const;

  friend bool operator==(const ClimateRegion&, const ClimateRegion&) = default;
};

// A stored climate region as the store hands it out: immutable and shared
// with the store.
using ClimateRegionPtr = std::shared_ptr<const ClimateRegion>;

}  // namespace fernmarch::world
