#include "simulation/population_history.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fernmarch::simulation
