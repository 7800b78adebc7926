#include "simulation/pending_spawns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace fernmarch::simulation {
namespace {

using std::chrono::seconds;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Entry = std::pair<const std::string, int64_t>;

const PendingSpawns::TimePoint kStart{seconds(1000)};

// Nothing counts as present.
bool NonePresent(const std::string&, const std::string&) { return false; }

// The patch index follows every change of a record: a record moved to
// another patch, removed, or expired is counted only where it now is.
TEST(PendingSpawnsTest, CountsFollowRecordsAcrossMovesRemovalsAndExpiry) {
  PendingSpawns pending;
  pending.Add("a", {"hare", "p1", kStart});
  pending.Add("b", {"hare", "p1", kStart + seconds(5)});
  pending.Add("c", {"fox", "p1", kStart + seconds(5)});
  pending.AddBatch("p1", "hare", 40, kStart + seconds(1));
  pending.AddBatch("p10", "hare", 7, kStart);  // Sorts next to p1's batches.
  EXPECT_THAT(pending.CountsFor("p1", NonePresent),
              UnorderedElementsAre(Entry{"hare", 42}, Entry{"fox", 1}));

  // A record whose creature is present is not counted as pending.
  EXPECT_THAT(pending.CountsFor(
                  "p1", [](const std::string& uuid, const std::string&) { return uuid == "b"; }),
              UnorderedElementsAre(Entry{"hare", 41}, Entry{"fox", 1}));

  pending.Add("b", {"hare", "p2", kStart + seconds(5)});
  EXPECT_TRUE(pending.Remove("c"));
  EXPECT_FALSE(pending.Remove("c"));
  EXPECT_THAT(pending.CountsFor("p1", NonePresent), UnorderedElementsAre(Entry{"hare", 41}));
  EXPECT_THAT(pending.CountsFor("p2", NonePresent), UnorderedElementsAre(Entry{"hare", 1}));
  EXPECT_EQ(pending.RecordCount(), 2u);

  // "a" and both batches are older than the cutoff; "b" is not.
  const PendingSpawns::Expired expired = pending.ExpireBefore(kStart + seconds(3));
  EXPECT_EQ(expired.count, 48);
  EXPECT_EQ(expired.patches, 2u);
  EXPECT_FALSE(expired.singleRecord);
  EXPECT_THAT(pending.CountsFor("p1", NonePresent), IsEmpty());
  EXPECT_THAT(pending.CountsFor("p10", NonePresent), IsEmpty());
  EXPECT_THAT(pending.CountsFor("p2", NonePresent), UnorderedElementsAre(Entry{"hare", 1}));
}

// An expiry pass removes exactly what is older than its cutoff, however the
// records came and went before it, and names a single expired record.
TEST(PendingSpawnsTest, ExpiryRemovesExactlyWhatIsOlderThanTheCutoff) {
  PendingSpawns pending;
  EXPECT_EQ(pending.ExpireBefore(kStart).count, 0);

  pending.Add("old", {"hare", "p1", kStart});
  pending.Add("new", {"hare", "p1", kStart + seconds(10)});
  EXPECT_EQ(pending.ExpireBefore(kStart).count, 0);  // Not older than the cutoff.

  PendingSpawns::Expired expired = pending.ExpireBefore(kStart + seconds(1));
  EXPECT_EQ(expired.count, 1);
  EXPECT_TRUE(expired.singleRecord);
  EXPECT_EQ(expired.uuid, "old");
  EXPECT_EQ(expired.spawn.patchID, "p1");

  // Added later but dated earlier than what is left (a clock set back).
  pending.Add("earlier", {"fox", "p2", kStart + seconds(2)});
  expired = pending.ExpireBefore(kStart + seconds(3));
  EXPECT_EQ(expired.count, 1);
  EXPECT_EQ(expired.uuid, "earlier");
  EXPECT_EQ(pending.RecordCount(), 1u);

  expired = pending.ExpireBefore(kStart + seconds(11));
  EXPECT_EQ(expired.uuid, "new");
  EXPECT_EQ(pending.RecordCount(), 0u);

  pending.AddBatch("p1", "hare", 5, kStart + seconds(20));
  pending.Clear();
  EXPECT_EQ(pending.ExpireBefore(kStart + seconds(100)).count, 0);
}

}  // namespace
}  // namespace fernmarch::simulation
