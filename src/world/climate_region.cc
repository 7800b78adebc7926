/*
 * Tells whether a climate grid is whole and reads single pixels, checking against the count
 * actually held.
 */
#include "world/climate_region.h"

#include <cstddef>

namespace fernmarch::world {

bool ClimateRegion::IsComplete() const { return Climate.size() == kPixelCount; }

std::optional<ClimatePixel> ClimateRegion::PixelAt(int x, int z) const {
  if (x < 0 || x >= kSize || z < 0 || z >= kSize) return std::nullopt;
  // Rows follow each other: (3, 2) is element 2 * 16 + 3 = 35.
  const size_t index = static_cast<size_t>(z) * kSize + static_cast<size_t>(x);
  if (index >= Climate.size()) return std::nullopt;
  return Climate[index];
}

}  // namespace fernmarch::world
