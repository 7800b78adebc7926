/*
 * Sorts climate readings into bands and converts the bands to hyphenated words and back. The
 * tables are tied by position: BandOf yields an index that Word looks up and Band finds again.
 * Each word table therefore needs one entry more than its bounds table, and both must stay in
 * ascending band order.
 */
#include "simulation/habitat_type.h"

#include <fmt/format.h>

#include <array>

namespace fernmarch::simulation {
namespace {

constexpr std::array<std::string_view, 5> kTempWords = {"frozen", "cold", "temperate", "warm",
                                                        "hot"};
constexpr std::array<std::string_view, 4> kRainWords = {"arid", "dry", "moderate", "wet"};
constexpr std::array<std::string_view, 4> kVegWords = {"barren", "grass", "shrub", "forest"};

template <size_t N>
std::string_view Word(const std::array<std::string_view, N>& words, int band) {
  if (band < 0 || static_cast<size_t>(band) >= N) return "unknown";
  return words[band];
}

template <size_t N>
int Band(const std::array<std::string_view, N>& words, std::string_view part) {
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == part) return static_cast<int>(i);
  }
  // Callers cannot tell an unmatched word from a real band 0: "Hot" and "frozen" both give 0.
  return 0;
}

// The index of the first bound that `value` is below, else the number of
// bounds. NaN is below none.
template <size_t N>
int BandOf(float value, const std::array<float, N>& upperBounds) {
  // The first match wins, so the bounds must ascend. A temperature of 22 is not below 22 but is
  // below 35, giving band 3.
  for (size_t i = 0; i < N; ++i) {
    if (value < upperBounds[i]) return static_cast<int>(i);
  }
  return static_cast<int>(N);
}

constexpr std::array<float, 4> kTempBounds = {0.0f, 10.0f, 22.0f, 35.0f};
constexpr std::array<float, 3> kRainBounds = {0.2f, 0.45f, 0.7f};
constexpr std::array<float, 3> kVegBounds = {0.15f, 0.4f, 0.65f};

}  // namespace

std::string HabitatType::String() const {
  return fmt::format("{}-{}-{}", Word(kTempWords, TempBand), Word(kRainWords, RainBand),
                     Word(kVegWords, VegBand));
}

double HabitatType::Similarity(const HabitatType& other) const {
  int differing = 0;
  if (TempBand != other.TempBand) ++differing;
  if (RainBand != other.RainBand) ++differing;
  if (VegBand != other.VegBand) ++differing;
  // Only whether bands differ counts, not how far: frozen against hot costs the same third as
  // frozen against cold.
  return 1.0 - differing / 3.0;
}

HabitatType ClassifyHabitat(float temperature, float rainfall, float vegetation) {
  return HabitatType{
      .TempBand = BandOf(temperature, kTempBounds),
      .RainBand = BandOf(rainfall, kRainBounds),
      .VegBand = BandOf(vegetation, kVegBounds),
  };
}

HabitatType ParseHabitatType(std::string_view text) {
  // At most three parts: the third keeps any further hyphens.
  const size_t first = text.find('-');
  if (first == std::string_view::npos) return HabitatType{};
  const size_t second = text.find('-', first + 1);
  // One hyphen is not enough: "cold-dry" gives all zeros, losing even the valid words.
  if (second == std::string_view::npos) return HabitatType{};
  return HabitatType{
      .TempBand = Band(kTempWords, text.substr(0, first)),
      .RainBand = Band(kRainWords, text.substr(first + 1, second - first - 1)),
      .VegBand = Band(kVegWords, text.substr(second + 1)),
  };
}

}  // namespace fernmarch::simulation
