/*
 * Pins the climate rules that decide where creatures may spawn: a score for one value in a band, a
 * pass flag with a score for a chunk, one suitability number for a habitat patch, and a ranked
 * list of chunks. The tests feed tables of inputs through small builders and compare with expected
 * values. The numbers build on each other: a scored band peaks at 1 in its middle and falls to 0
 * at its bounds, several bands are averaged, and the ranking sorts by the result.
 */
#include "simulation/spawn_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace fernmarch::simulation {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The unnamed numbers in the tables below follow this order: temperature, rainfall, forest,
// shrubs, height.
world::ChunkNavNode Chunk(float temperature, float rainfall, float forest, float shrubs,
                          float height = 100) {
  world::ChunkNavNode node;
  node.Temperature = temperature;
  node.Rainfall = rainfall;
  node.ForestDensity = forest;
  node.ShrubDensity = shrubs;
  node.AvgHeight = height;
  return node;
}

HabitatPatch Patch(float temperature, float rainfall, float forest) {
  HabitatPatch patch;
  patch.AvgTemperature = temperature;
  patch.AvgRainfall = rainfall;
  patch.AvgForest = forest;
  return patch;
}

TEST(BandScoreTest, Table) {
  // Tolerance: 1e-12.
  struct Case {
    double value, min, max;
    double score;
  };
  // The score falls linearly from the middle of the band to either bound. For 17.5 in [10, 20] the
  // middle is 15 and the half width 5, so the score is 1 - 2.5 / 5 = 0.5. Outside the band it
  // stays at 0, where the same formula would give -1 for 25.
  const Case kCases[] = {
      {15, 10, 20, 1},
      {17.5, 10, 20, 0.5},
      {12.5, 10, 20, 0.5},
      {20, 10, 20, 0},
      {10, 10, 20, 0},
      {25, 10, 20, 0},
      {-100, 10, 20, 0},
      // An empty or inverted band asks for nothing.
      {3, 5, 5, 1},
      {0.9, 0.2, 0, 1},
      // NaN never leaks into a score.
      {kNaN, 10, 20, 0},
      {15, kNaN, 20, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_NEAR(BandScore(c.value, c.min, c.max), c.score, 1e-12)
        << c.value << " in [" << c.min << ", " << c.max << "]";
  }
}

TEST(EvaluateChunkClimateTest, FiltersAndScores) {
  // Tolerance: 1e-6 (scores of float32 inputs).
  struct Case {
    const char* name;
    ClimateRange climate;
    world::ChunkNavNode node;
    bool passes;
    double score;
  };
  // What a zero bound means depends on its partner. A pair with both bounds at zero is ignored,
  // but MinTemp -5 with MaxTemp 0 is a real band, so a temperature of 1 fails. MinForest alone
  // sets no upper limit and scores 1. MaxForest alone scores over [0, 0.5], so a forest of 0 sits
  // on the bound: it passes and scores 0. The last row averages 0.5 for temperature and 1 for
  // forest to 0.75.
  const Case kCases[] = {
      {"all bounds zero: every chunk passes with 1", {}, Chunk(-40, 0.9, 0, 1, -5), true, 1},
      {"temperature band centre", {.MinTemp = 10, .MaxTemp = 20}, Chunk(15, 0, 0, 0), true, 1},
      {"temperature band halfway", {.MinTemp = 10, .MaxTemp = 20}, Chunk(17.5, 0, 0, 0), true, 0.5},
      {"temperature at the bound passes with 0",
       {.MinTemp = 10, .MaxTemp = 20},
       Chunk(20, 0, 0, 0),
       true,
       0},
      {"temperature above the band",
       {.MinTemp = 10, .MaxTemp = 20},
       Chunk(20.5, 0, 0, 0),
       false,
       0},
      {"set pair with a zero bound tests both bounds",
       {.MinTemp = -5, .MaxTemp = 0},
       Chunk(1, 0, 0, 0),
       false,
       0},
      {"set pair with a zero bound, inside",
       {.MinTemp = -5, .MaxTemp = 0},
       Chunk(-2.5, 0, 0, 0),
       true,
       1},
      {"rain below the band", {.MinRain = 0.4f, .MaxRain = 0.8f}, Chunk(0, 0.3f, 0, 0), false, 0},
      {"forest minimum alone: no maximum", {.MinForest = 0.2f}, Chunk(0, 0, 0.9f, 0), true, 1},
      {"forest below its minimum", {.MinForest = 0.2f}, Chunk(0, 0, 0.1f, 0), false, 0},
      {"forest maximum alone: zero minimum is absent",
       {.MaxForest = 0.5f},
       Chunk(0, 0, 0, 0),
       true,
       0},
      {"shrubs above their maximum",
       {.MinShrubs = 0.1f, .MaxShrubs = 0.3f},
       Chunk(0, 0, 0, 0.5f),
       false,
       0},
      {"forest or shrubs too thin", {.MinForestOrShrubs = 0.5f}, Chunk(0, 0, 0.2f, 0.2f), false, 0},
      {"forest or shrubs enough, never scored",
       {.MinForestOrShrubs = 0.5f},
       Chunk(0, 0, 0.3f, 0.3f),
       true,
       1},
      {"height below its minimum", {.MinY = 80}, Chunk(0, 0, 0, 0, 60), false, 0},
      {"height within, never scored", {.MinY = 80, .MaxY = 200}, Chunk(0, 0, 0, 0, 81), true, 1},
      {"mean of temperature and forest",
       {.MinTemp = 10, .MaxTemp = 20, .MinForest = 0.2f, .MaxForest = 0.6f},
       Chunk(17.5, 0, 0.4f, 0),
       true,
       0.75},
  };
  for (const Case& c : kCases) {
    const ChunkClimateFit fit = EvaluateChunkClimate(c.node, c.climate);
    EXPECT_EQ(fit.passes, c.passes) << c.name;
    EXPECT_NEAR(fit.score, c.score, 1e-6) << c.name;
  }
  const ChunkClimateFit noClimate = EvaluateChunkClimate(Chunk(99, 99, 99, 99), std::nullopt);
  EXPECT_TRUE(noClimate.passes);
  EXPECT_EQ(noClimate.score, 1);
}

TEST(EvaluatePatchSuitabilityTest, FiltersAndScores) {
  // Tolerance: 1e-6.
  struct Case {
    const char* name;
    ClimateRange climate;
    HabitatPatch patch;
    double suitability;
  };
  // A patch gets one number and no pass flag, so failing a band shows as 0. In the mean of three,
  // rain 0.5 lies 0.1 from the middle 0.4 with a half width of 0.2 and scores 0.5; the other two
  // sit in the middle and score 1, giving 2.5 / 3.
  const Case kCases[] = {
      {"all bounds zero", {}, Patch(-40, 1, 1), 1},
      {"temperature halfway", {.MinTemp = 10, .MaxTemp = 20}, Patch(17.5, 0, 0), 0.5},
      {"temperature outside", {.MinTemp = 10, .MaxTemp = 20}, Patch(9, 0, 0), 0},
      {"set pair with a zero bound", {.MinTemp = -5, .MaxTemp = 0}, Patch(1, 0, 0), 0},
      {"rain outside", {.MinRain = 0.4f, .MaxRain = 0.8f}, Patch(0, 0.9f, 0), 0},
      {"forest minimum alone", {.MinForest = 0.2f}, Patch(0, 0, 0.9f), 1},
      {"forest above its maximum", {.MaxForest = 0.5f}, Patch(0, 0, 0.6f), 0},
      {"forest or shrubs play no part", {.MinForestOrShrubs = 0.5f}, Patch(0, 0, 0.2f), 1},
      {"shrubs and height play no part",
       {.MinShrubs = 0.5f, .MaxShrubs = 0.9f, .MinY = 300, .MaxY = 400},
       Patch(0, 0, 0),
       1},
      {"mean of three",
       {.MinTemp = 10,
        .MaxTemp = 20,
        .MinRain = 0.2f,
        .MaxRain = 0.6f,
        .MinForest = 0.1f,
        .MaxForest = 0.5f},
       Patch(15, 0.5f, 0.3f),
       (1 + 0.5 + 1) / 3.0},
  };
  for (const Case& c : kCases) {
    EXPECT_NEAR(EvaluatePatchSuitability(c.patch, c.climate), c.suitability, 1e-6) << c.name;
  }
  EXPECT_EQ(EvaluatePatchSuitability(Patch(99, 99, 99), std::nullopt), 1);
}

std::vector<world::ChunkNavNodePtr> Nodes(const std::vector<float>& temperatures) {
  std::vector<world::ChunkNavNodePtr> nodes;
  for (size_t i = 0; i < temperatures.size(); ++i) {
    world::ChunkNavNode node = Chunk(temperatures[i], 0, 0, 0);
    // ChunkX carries the input index, so a test can tell which chunk ended up where after sorting.
    node.ChunkX = static_cast<int32_t>(i);
    nodes.push_back(std::make_shared<const world::ChunkNavNode>(std::move(node)));
  }
  return nodes;
}

TEST(SelectSpawnChunksTest, KeepsPassingChunksBestFirst) {
  const auto nodes = Nodes({11, 15, 30, 17.5, 12.5, kNaN});
  const ClimateRange climate{.MinTemp = 10, .MaxTemp = 20};

  const std::vector<ChunkScore> scored = SelectSpawnChunks(nodes, climate);

  // 30 fails; the NaN chunk passes the filter but scores 0; 17.5 and 12.5
  // tie and keep their order.
  ASSERT_EQ(scored.size(), 5u);
  // Input indexes of 15, 17.5, 12.5, 11 and NaN. 11 lies 4 from the middle 15 with a half width of
  // 5, hence its quality of 0.2.
  const int32_t order[] = {1, 3, 4, 0, 5};
  const double quality[] = {1, 0.5, 0.5, 0.2, 0};
  for (size_t i = 0; i < scored.size(); ++i) {
    EXPECT_EQ(scored[i].Chunk->ChunkX, order[i]) << i;
    EXPECT_NEAR(scored[i].Quality, quality[i], 1e-6) << i;
  }
}

TEST(SelectSpawnChunksTest, WithoutClimateKeepsEveryChunkInOrder) {
  const auto nodes = Nodes({30, -10, 15});
  const std::vector<ChunkScore> scored = SelectSpawnChunks(nodes, std::nullopt);
  ASSERT_EQ(scored.size(), 3u);
  for (size_t i = 0; i < scored.size(); ++i) {
    // This compares pointers, so the result must share the input nodes rather than hold equal
    // copies.
    EXPECT_EQ(scored[i].Chunk, nodes[i]);
    EXPECT_EQ(scored[i].Quality, 1);
  }
  EXPECT_TRUE(SelectSpawnChunks({}, ClimateRange{.MinTemp = 1}).empty());
}

}  // namespace
}  // namespace fernmarch::simulation
