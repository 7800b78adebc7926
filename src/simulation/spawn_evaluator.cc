/*
 * Rates chunks and whole patches against a species' climate range in two stages. Hard filters come
 * first and reject outright; what passes gets the mean of its band scores, so a value can pass and
 * still score low. The chunk selection applies this to a list of nodes and sorts the survivors.
 * Nothing is kept between calls.
 */
#include "simulation/spawn_evaluator.h"

#include <algorithm>
#include <cmath>

namespace fernmarch::simulation {
namespace {

// A bound of 0 is absent: fails only a value below a non-zero minimum or
// above a non-zero maximum.
bool FailsOptionalBounds(float value, float min, float max) {
  // A pair (0.3, 0) accepts 0.9, because the zero maximum is skipped. NaN passes, since both
  // comparisons are false.
  return (min != 0 && value < min) || (max != 0 && value > max);
}

// Both bounds tested once the pair is set.
bool FailsSetPair(float value, float min, float max) {
  // Zero is a real limit here: the pair (0, 25) rejects -1.
  return BoundsSet(min, max) && (value < min || value > max);
}

// Running mean of the band scores of the set pairs.
class ScoreMean {
 public:
  void Add(float value, float min, float max) {
    // Skipping an unset pair, rather than adding a 1, keeps it from lifting the mean of the
    // others.
    if (!BoundsSet(min, max)) return;
    sum_ += BandScore(value, min, max);
    ++count_;
  }
  double Mean() const { return count_ == 0 ? 1 : sum_ / count_; }

 private:
  double sum_ = 0;
  int count_ = 0;
};

}  // namespace

bool BoundsSet(float min, float max) { return min != 0 || max != 0; }

double BandScore(double value, double min, double max) {
  // Avoids dividing by a zero or negative half-width; a forest pair with only a minimum, such as
  // (0.3, 0), also ends here and scores 1.
  if (min >= max) return 1;
  // For the band 10 to 30, a value of 15 lies 5 from the centre 20 with half-width 10, giving 0.5.
  const double score = 1 - std::fabs(value - (min + max) / 2) / ((max - min) / 2);
  // Also catches NaN, which would otherwise poison means and sorting.
  return score > 0 ? score : 0;
}

ChunkClimateFit EvaluateChunkClimate(const world::ChunkNavNode& node,
                                     const std::optional<ClimateRange>& climate) {
  if (!climate.has_value()) return {true, 1};
  const ClimateRange& c = *climate;
  const ChunkClimateFit fail{false, 0};
  if (FailsSetPair(node.Temperature, c.MinTemp, c.MaxTemp)) return fail;
  if (FailsSetPair(node.Rainfall, c.MinRain, c.MaxRain)) return fail;
  if (FailsOptionalBounds(node.ForestDensity, c.MinForest, c.MaxForest)) return fail;
  if (FailsOptionalBounds(node.ShrubDensity, c.MinShrubs, c.MaxShrubs)) return fail;
  if (c.MinForestOrShrubs > 0) {
    const float cover = node.ForestDensity + node.ShrubDensity;
    if (cover < c.MinForestOrShrubs) return fail;
  }
  if (FailsOptionalBounds(node.AvgHeight, c.MinY, c.MaxY)) return fail;

  ScoreMean mean;
  mean.Add(node.Temperature, c.MinTemp, c.MaxTemp);
  mean.Add(node.Rainfall, c.MinRain, c.MaxRain);
  mean.Add(node.ForestDensity, c.MinForest, c.MaxForest);
  mean.Add(node.ShrubDensity, c.MinShrubs, c.MaxShrubs);
  return {true, mean.Mean()};
}

double EvaluatePatchSuitability(const HabitatPatch& patch,
                                const std::optional<ClimateRange>& climate) {
  if (!climate.has_value()) return 1;
  const ClimateRange& c = *climate;
  if (FailsSetPair(patch.AvgTemperature, c.MinTemp, c.MaxTemp)) return 0;
  if (FailsSetPair(patch.AvgRainfall, c.MinRain, c.MaxRain)) return 0;
  if (FailsOptionalBounds(patch.AvgForest, c.MinForest, c.MaxForest)) return 0;

  ScoreMean mean;
  mean.Add(patch.AvgTemperature, c.MinTemp, c.MaxTemp);
  mean.Add(patch.AvgRainfall, c.MinRain, c.MaxRain);
  mean.Add(patch.AvgForest, c.MinForest, c.MaxForest);
  return mean.Mean();
}

std::vector<ChunkScore> SelectSpawnChunks(const std::vector<world::ChunkNavNodePtr>& nodes,
                                          const std::optional<ClimateRange>& climate) {
  std::vector<ChunkScore> scored;
  scored.reserve(nodes.size());
  for (const world::ChunkNavNodePtr& node : nodes) {
    if (node == nullptr) continue;
    if (!climate.has_value()) {
      scored.push_back({node, 1});
      continue;
    }
    const ChunkClimateFit fit = EvaluateChunkClimate(*node, climate);
    // A chunk exactly on a bound passes with score 0 and stays a candidate.
    if (fit.passes) scored.push_back({node, fit.score});
  }
  if (climate.has_value()) {
    // Stability matters beyond looks: the weighted pick walks this order, so ties must not move
    // between runs.
    std::stable_sort(scored.begin(), scored.end(), [](const ChunkScore& a, const ChunkScore& b) {
      return a.Quality > b.Quality;
    });
  }
  return scored;
}

}  // namespace fernmarch::simulation
