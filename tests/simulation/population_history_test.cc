#include "simulation/population_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernmarch::simulation {
namespace {

using Series = std::vector<double>;

TEST(PopulationHistoryTest, RingKeepsTheNewestSamplesOldestFirst) {
  PopulationHistory history(3);
  for (int i = 1; i <= 5; ++i) {
    history.Record(100.0 + i, {{"p1", {{"hare", 10.0 * i}}}});
  }
  const PopulationSeries series = history.Patch("p1", "hare");
  EXPECT_EQ(series.Times, (Series{103, 104, 105}));
  EXPECT_EQ(series.Populations, (Series{30, 40, 50}));
  EXPECT_EQ(history.World("hare").Populations, (Series{30, 40, 50}));
  EXPECT_EQ(history.capacity(), 3u);
  EXPECT_EQ(PopulationHistory(0).capacity(), 1u);
}

TEST(PopulationHistoryTest, WorldTotalsSumThePatchesAndGonePairsAreDropped) {
  PopulationHistory history(4);
  history.Record(1, {{"p1", {{"hare", 2}, {"fox", 1}}}, {"p2", {{"hare", 5}}}});
  history.Record(2, {{"p1", {{"hare", 3}, {"fox", 1.5}}}, {"p2", {{"hare", 6}}}});
  EXPECT_EQ(history.World("hare").Populations, (Series{7, 9}));
  EXPECT_EQ(history.World("fox").Populations, (Series{1, 1.5}));
  EXPECT_EQ(history.Patch("p2", "hare").Populations, (Series{5, 6}));

  // p2 is gone and p1 has no fox any more: their rings go with them.
  history.Record(3, {{"p1", {{"hare", 4}}}});
  EXPECT_TRUE(history.Patch("p2", "hare").Times.empty());
  EXPECT_TRUE(history.Patch("p1", "fox").Times.empty());
  EXPECT_TRUE(history.World("fox").Times.empty());
  EXPECT_EQ(history.World("hare").Populations, (Series{7, 9, 4}));
  EXPECT_EQ(history.Patch("p1", "hare").Times, (Series{1, 2, 3}));

  // A patch that comes back starts afresh.
  history.Record(4, {{"p1", {{"hare", 4}}}, {"p2", {{"hare", 1}}}});
  EXPECT_EQ(history.Patch("p2", "hare").Times, (Series{4}));

  history.Clear();
  EXPECT_TRUE(history.Patch("p1", "hare").Times.empty());
  EXPECT_TRUE(history.World("hare").Times.empty());
}

TEST(PopulationHistoryTest, APairGivenTwiceInOneSampleIsRecordedOnce) {
  PopulationHistory history(4);
  history.Record(1, {{"p1", {{"hare", 2}}}, {"p1", {{"hare", 9}}}});
  EXPECT_EQ(history.Patch("p1", "hare").Populations, (Series{2}));
}

TEST(PopulationHistoryTest, RowsFollowTheByteBoundOfTheNewestRow) {
  // 96 bytes: four rows of three values, six of two, two of six, one of
  // twenty.
  PopulationHistory history(10, 96);
  for (int i = 1; i <= 6; ++i) {
    history.Record(i, {{"p1", {{"hare", 1.0 * i}}}, {"p2", {{"hare", 0.5}}}});
  }
  EXPECT_EQ(history.RowLimit(), 4u);
  EXPECT_EQ(history.Patch("p1", "hare").Times, (Series{3, 4, 5, 6}));

  // A smaller world gets longer rings again; what is kept carries on.
  for (int i = 7; i <= 9; ++i) history.Record(i, {{"p1", {{"hare", 1.0 * i}}}});
  EXPECT_EQ(history.RowLimit(), 6u);
  EXPECT_EQ(history.Patch("p1", "hare").Times, (Series{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(history.World("hare").Populations, (Series{4.5, 5.5, 6.5, 7, 8, 9}));

  // A larger one drops the oldest rows at once, newest kept.
  std::vector<PatchPopulationSample> five;
  for (const char* id : {"p1", "p2", "p3", "p4", "p5"}) five.push_back({id, {{"hare", 2}}});
  history.Record(10, five);
  EXPECT_EQ(history.RowLimit(), 2u);
  EXPECT_EQ(history.Patch("p1", "hare").Times, (Series{9, 10}));
  EXPECT_EQ(history.Patch("p1", "hare").Populations, (Series{9, 2}));

  // A row larger than the whole bound is still kept, alone.
  std::vector<PatchPopulationSample> many;
  for (int p = 0; p < 19; ++p) many.push_back({"q" + std::to_string(p), {{"hare", 1}}});
  history.Record(11, many);
  history.Record(12, many);
  EXPECT_EQ(history.RowLimit(), 1u);
  EXPECT_EQ(history.World("hare").Times, (Series{12}));
  EXPECT_EQ(history.World("hare").Populations, (Series{19}));
}

}  // namespace
}  // namespace fernmarch::simulation
