/*
 * Runs whole-list syncs through a SettlementStore and checks that what remains is the last list
 * given, with one entry per VillageID. Input comes from Village and is read back through Count and
 * All. SortedIds sorts the ids first, so a check does not depend on the order All returns.
 */
#include "store/settlement_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using fernmarch::store::Settlement;
using fernmarch::store::SettlementStore;

// Position, radius and time are fixed, so a second call with the same arguments gives an equal
// settlement to compare against.
Settlement Village(const std::string& id, const std::string& name = "") {
  Settlement s;
  s.VillageID = id;
  s.VillageName = name;
  s.Biome = "temperate";
  s.CenterX = -120;
  s.CenterY = 70;
  s.CenterZ = 300;
  s.VillageRadius = 48;
  s.CreatedGameTime = 12.5;
  return s;
}

std::vector<std::string> SortedIds(const std::vector<Settlement>& settlements) {
  std::vector<std::string> out;
  for (const Settlement& s : settlements) out.push_back(s.VillageID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SettlementStoreTest, ReplaceAllDropsVillagesMissingFromTheSync) {
  SettlementStore store;
  store.ReplaceAll({Village("v1"), Village("v2")});
  EXPECT_EQ(store.Count(), 2u);
  store.ReplaceAll({Village("v3")});
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(SortedIds(store.All()), std::vector<std::string>{"v3"});
  EXPECT_EQ(store.All()[0], Village("v3"));
}

TEST(SettlementStoreTest, LaterDuplicateWins) {
  SettlementStore store;
  store.ReplaceAll({Village("v1", "first"), Village("v1", "second")});
  ASSERT_EQ(store.Count(), 1u);
  EXPECT_EQ(store.All()[0].VillageName, "second");
}

TEST(SettlementStoreTest, EmptySyncAndClearEmptyTheStore) {
  SettlementStore store;
  store.ReplaceAll({Village("v1")});
  store.ReplaceAll({});
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_TRUE(store.All().empty());

  // Refilled first, since the empty sync above left nothing for Clear to remove.
  store.ReplaceAll({Village("v1")});
  store.Clear();
  EXPECT_EQ(store.Count(), 0u);
}

TEST(SettlementStoreTest, AllHandsOutCopies) {
  SettlementStore store;
  store.ReplaceAll({Village("v1", "Oakford")});
  // A second All call below would show these edits if they reached the store.
  std::vector<Settlement> copy = store.All();
  copy[0].VillageName = "changed";
  copy[0].VillageRadius = 1;
  EXPECT_EQ(store.All()[0], Village("v1", "Oakford"));
}

}  // namespace
