#include "bridge/player_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace fernmarch::bridge {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

PlayerInfo Report(const std::string& uid, double x) {
  return PlayerInfo{uid, "n-" + uid, x, 64, -x, "creative"};
}

TEST(PlayerRegistryTest, KeepsEachPlayersLastReportUntilCleared) {
  PlayerRegistry registry;
  registry.Record({Report("a", 1), Report("b", 2), Report("a", 3)});
  registry.Record({Report("b", 4)});
  registry.Record({});
  EXPECT_THAT(registry.Players(), UnorderedElementsAre(Report("a", 3), Report("b", 4)));
  EXPECT_EQ(registry.Count(), 2u);

  std::vector<PlayerInfo> copy = registry.Players();
  copy[0].X = 999;
  EXPECT_THAT(registry.Players(), UnorderedElementsAre(Report("a", 3), Report("b", 4)));

  registry.Clear();
  EXPECT_THAT(registry.Players(), IsEmpty());
  EXPECT_EQ(registry.Count(), 0u);
}

TEST(PlayerRegistryConcurrencyTest, ReadersSeeWholeReports) {
  PlayerRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 200; ++i) {
        registry.Record({Report("p" + std::to_string(t), i), Report("shared", i)});
        if (i % 50 == 0) registry.Clear();
      }
    });
  }
  threads.emplace_back([&registry] {
    for (int i = 0; i < 200; ++i) {
      for (const PlayerInfo& player : registry.Players()) {
        ASSERT_EQ(player.Z, -player.X);
        ASSERT_EQ(player.Name, "n-" + player.UID);
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(registry.Count(), 5u);
}

}  // namespace
}  // namespace fernmarch::bridge
