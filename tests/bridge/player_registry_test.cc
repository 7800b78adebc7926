/*
 * Checks a registry that holds the last report of each player, keyed by uid and bounded both in
 * players and in bytes. Record takes a batch in order, replaces known players, makes room by
 * dropping those reported longest ago, and returns how many it forgot and whether this was the
 * first time. Players hands back a copy, so readers never touch the shared state, which several
 * threads may use at once. Clear empties the registry and also rearms the first-time signal.
 */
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

// Name and Z are derived from uid and x, so a report mixed from two writes can be recognised.
PlayerInfo Report(const std::string& uid, double x) {
  return PlayerInfo{uid, "n-" + uid, x, 64, -x, "creative"};
}

TEST(PlayerRegistryTest, KeepsEachPlayersLastReportUntilCleared) {
  PlayerRegistry registry;
  // The later report of a wins within one batch, and b is replaced by the next call. The empty
  // batch removes nobody.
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

std::vector<std::string> Uids(const PlayerRegistry& registry) {
  std::vector<std::string> uids;
  for (const PlayerInfo& player : registry.Players()) uids.push_back(player.UID);
  return uids;
}

// At the bound the players reported longest ago make room; a report of a
// known player makes it the most recent without forgetting anyone. Only the
// first call that forgets says so, until the registry is cleared.
TEST(PlayerRegistryTest, AtItsBoundItForgetsThePlayersReportedLongestAgo) {
  PlayerRegistry registry(PlayerRegistry::Limits{.maxPlayers = 3, .maxBytes = 1 << 20});
  auto outcome = registry.Record({Report("a", 1), Report("b", 2), Report("c", 3)});
  EXPECT_EQ(outcome.forgotten, 0u);
  EXPECT_FALSE(outcome.firstAtBound);
  EXPECT_EQ(registry.Record({Report("a", 4)}).forgotten, 0u);  // Known: a is now the latest.
  EXPECT_THAT(Uids(registry), UnorderedElementsAre("a", "b", "c"));

  outcome = registry.Record({Report("d", 5)});
  EXPECT_EQ(outcome.forgotten, 1u);
  EXPECT_TRUE(outcome.firstAtBound);
  EXPECT_THAT(Uids(registry), UnorderedElementsAre("a", "c", "d"));
  // The order by age was c, a, d, since a was reported again after c. So e pushes out c and f
  // pushes out a.
  outcome = registry.Record({Report("e", 6), Report("f", 7)});
  EXPECT_EQ(outcome.forgotten, 2u);
  EXPECT_FALSE(outcome.firstAtBound);
  EXPECT_THAT(Uids(registry), UnorderedElementsAre("d", "e", "f"));
  EXPECT_EQ(registry.Count(), 3u);

  // Bytes must return to zero as well, or the refilled registry would reach its byte bound too
  // early.
  registry.Clear();
  EXPECT_EQ(registry.Bytes(), 0u);
  registry.Record({Report("a", 1), Report("b", 2), Report("c", 3)});
  EXPECT_TRUE(registry.Record({Report("d", 4)}).firstAtBound);
}

// The texts count too: long names make room by forgetting others, and one
// report larger than the whole bound is not stored.
TEST(PlayerRegistryTest, ItsBytesStayWithinTheirBound) {
  const PlayerInfo small = Report("a", 1);
  // All one-letter uids give reports of this same size, so the bound below fits exactly three of
  // them.
  const size_t smallBytes = small.UID.size() + small.Name.size() + small.GameMode.size() +
                            PlayerRegistry::kEntryOverheadBytes;
  PlayerRegistry registry(PlayerRegistry::Limits{.maxPlayers = 100, .maxBytes = 3 * smallBytes});
  registry.Record({Report("a", 1), Report("b", 2), Report("c", 3)});
  EXPECT_EQ(registry.Bytes(), 3 * smallBytes);
  EXPECT_EQ(registry.Record({}).forgotten, 0u);

  PlayerInfo wide = Report("d", 4);
  wide.Name.append(smallBytes, 'x');  // Takes the room of two.
  // The wide report counts as two, which makes five units against a bound of three. Dropping a and
  // b leaves c and d, exactly at the bound.
  EXPECT_EQ(registry.Record({wide}).forgotten, 2u);
  EXPECT_THAT(Uids(registry), UnorderedElementsAre("c", "d"));
  EXPECT_LE(registry.Bytes(), 3 * smallBytes);

  PlayerInfo huge = Report("e", 5);
  huge.Name.assign(3 * smallBytes, 'x');
  // The refused report itself is the one counted as forgotten; c and d are not sacrificed for it.
  EXPECT_EQ(registry.Record({huge}).forgotten, 1u);
  EXPECT_THAT(Uids(registry), UnorderedElementsAre("c", "d"));
}

TEST(PlayerRegistryConcurrencyTest, ReadersSeeWholeReports) {
  PlayerRegistry registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 200; ++i) {
        registry.Record({Report("p" + std::to_string(t), i), Report("shared", i)});
        // Clears at i = 0, 50, 100 and 150, so readers also meet a registry that is being emptied.
        if (i % 50 == 0) registry.Clear();
      }
    });
  }
  threads.emplace_back([&registry] {
    for (int i = 0; i < 200; ++i) {
      for (const PlayerInfo& player : registry.Players()) {
        // A failed ASSERT here ends only this thread's function; the other threads run on and are
        // still joined.
        ASSERT_EQ(player.Z, -player.X);
        ASSERT_EQ(player.Name, "n-" + player.UID);
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Four writers with a uid of their own plus the shared one give at most 5. The count may be
  // lower, depending on when the last Clear ran.
  EXPECT_LE(registry.Count(), 5u);
}

}  // namespace
}  // namespace fernmarch::bridge
