#pragma once

#include <string>
#include <string_view>

namespace fernmarch::simulation {

// A habitat type: bands of temperature, rainfall and vegetation. Its text
// form, such as "temperate-moderate-forest", is how patches are stored and
// shown.
//
// A plain value, freely copied.
struct HabitatType {
  int TempBand = 0;  // 0 frozen, 1 cold, 2 temperate, 3 warm, 4 hot.
  int RainBand = 0;  // 0 arid, 1 dry, 2 moderate, 3 wet.
  int VegBand = 0;   // 0 barren, 1 grass, 2 shrub, 3 forest.

  // The three band words joined by hyphens, temperature first. A band outside
  // its range (only a hand-built value can hold one) prints as "unknown".
  std::string String() const;
  // 1 - d / 3, where d is the number of bands in which the types differ.
  double Similarity(const HabitatType& other) const;

  friend bool operator==(const HabitatType&, const HabitatType&) = default;
};

// Classifies a chunk by its temperature, rainfall and vegetation, comparing in
// single precision; each boundary value belongs to the upper band, and NaN
// lands in the top band.
HabitatType ClassifyHabitat(float temperature, float rainfall, float vegetation);

// The type whose String() is `text`. Text that does not split at '-' into
// exactly three parts gives (0, 0, 0); a part that is not a word of its band
// (exact, case-sensitive) gives 0 for that band.
HabitatType ParseHabitatType(std::string_view text);

}  // namespace fernmarch::simulation
