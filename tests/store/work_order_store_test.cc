/*
 * Exercises WorkOrderStore through its adds, in-place updates, reads, removals and bulk loads,
 * first on one thread and then with readers running against an updater. Most tests build orders
 * with Order, change them through the store and compare whole orders, so a field altered by
 * accident fails as well. The limit tests measure a sample order with WorkOrderBytes and derive
 * the byte budget from it. SortedIds removes any dependence on the order in which the store lists
 * its contents.
 */
#include "store/work_order_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernmarch::store::WorkOrder;
using fernmarch::store::WorkOrderStatus;
using fernmarch::store::WorkOrderStore;
using fernmarch::store::WorkZone;
using fernmarch::store::WorkZoneStatus;
using fernmarch::store::ZoneBlock;

// Builds an order whose totals agree: zone 0 gets two blocks and zone 1 gets one, which matches
// TotalBlocks = 3. Tests index into this shape, for example Zones[1].Blocks[0], so shrinking it
// would make those accesses run out of range.
WorkOrder Order(const std::string& id, const std::string& village = "v1") {
  WorkOrder o;
  o.OrderID = id;
  o.VillageID = village;
  o.SchematicCode = "house-small";
  o.PosX = -10;
  o.PosY = 64;
  o.PosZ = 20;
  o.Rotation = 90;
  o.Status = WorkOrderStatus::kQueued;
  o.TotalBlocks = 3;
  o.CreatedAt = 100;
  for (int32_t z = 0; z < 2; ++z) {
    WorkZone zone;
    zone.ZoneIndex = z;
    zone.OffsetX = z * 4;
    zone.Width = 4;
    zone.Height = 3;
    zone.Depth = 4;
    zone.Status = WorkZoneStatus::kPending;
    // Gives 2 for zone 0 and 1 for zone 1, so the zones differ in size.
    zone.TotalBlocks = 2 - z;
    for (int32_t b = 0; b < zone.TotalBlocks; ++b) {
      zone.Blocks.push_back(ZoneBlock{b, 0, 0, "planks-oak", false});
    }
    o.Zones.push_back(zone);
  }
  return o;
}

std::vector<std::string> SortedIds(const std::vector<WorkOrder>& orders) {
  std::vector<std::string> out;
  for (const WorkOrder& o : orders) out.push_back(o.OrderID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkOrderStoreTest, StatusesKeepTheProtocolNumbers) {
  static_assert(static_cast<int32_t>(WorkOrderStatus::kUnspecified) == 0);
  static_assert(static_cast<int32_t>(WorkOrderStatus::kQueued) == 1);
  static_assert(static_cast<int32_t>(WorkOrderStatus::kActive) == 2);
  static_assert(static_cast<int32_t>(WorkOrderStatus::kComplete) == 3);
  static_assert(static_cast<int32_t>(WorkOrderStatus::kCancelled) == 4);
  static_assert(static_cast<int32_t>(WorkZoneStatus::kUnspecified) == 0);
  static_assert(static_cast<int32_t>(WorkZoneStatus::kPending) == 1);
  static_assert(static_cast<int32_t>(WorkZoneStatus::kAssigned) == 2);
  static_assert(static_cast<int32_t>(WorkZoneStatus::kComplete) == 3);

  // A number the enumeration does not name still passes through unchanged.
  WorkOrderStore store;
  WorkOrder o = Order("o1");
  o.Status = static_cast<WorkOrderStatus>(7);
  o.Zones[0].Status = static_cast<WorkZoneStatus>(-2);
  ASSERT_TRUE(store.Add(o).ok());
  EXPECT_EQ(store.Get("o1"), o);
}

TEST(WorkOrderStoreTest, AddReplacesAndGetReportsUnknown) {
  WorkOrderStore store;
  ASSERT_TRUE(store.Add(Order("o1")).ok());
  WorkOrder replacement = Order("o1", "v2");
  // Dropping the zones as well as changing the village shows that Add swaps the whole order and
  // does not merge it into the old one.
  replacement.Zones.clear();
  ASSERT_TRUE(store.Add(replacement).ok());
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(store.Get("o1"), replacement);
  EXPECT_FALSE(store.Get("o2").has_value());
}

TEST(WorkOrderStoreTest, UpdateChangesInPlaceOrReportsUnknown) {
  WorkOrderStore store;
  ASSERT_TRUE(store.Add(Order("o1")).ok());
  // Stays false only if the callback is not run for an unknown id.
  bool called = false;
  EXPECT_FALSE(store.Update("o2", [&](WorkOrder&) { called = true; }));
  EXPECT_FALSE(called);

  ASSERT_TRUE(store.Update("o1", [](WorkOrder& o) {
    o.Status = WorkOrderStatus::kActive;
    o.Zones[1].Blocks[0].Placed = true;
    o.Zones[1].PlacedBlocks = 1;
    o.Zones[1].AssignedBuilder = "settler-1";
    o.PlacedBlocks = 1;
  }));
  // Built afresh with the same edits, so the comparison also covers the fields the callback left
  // alone.
  WorkOrder expected = Order("o1");
  expected.Status = WorkOrderStatus::kActive;
  expected.Zones[1].Blocks[0].Placed = true;
  expected.Zones[1].PlacedBlocks = 1;
  expected.Zones[1].AssignedBuilder = "settler-1";
  expected.PlacedBlocks = 1;
  EXPECT_EQ(store.Get("o1"), expected);
}

TEST(WorkOrderStoreTest, UpdateCannotChangeTheKey) {
  WorkOrderStore store;
  ASSERT_TRUE(store.Add(Order("o1")).ok());
  // Update still reports success here; the stored id stays "o1" and no entry appears under "o9".
  ASSERT_TRUE(store.Update("o1", [](WorkOrder& o) { o.OrderID = "o9"; }));
  EXPECT_EQ(store.Get("o1")->OrderID, "o1");
  EXPECT_EQ(SortedIds(store.All()), std::vector<std::string>{"o1"});
}

// Changing a zone or a block of an order handed out leaves the stored order
// as it was, whichever read handed it out.
TEST(WorkOrderStoreTest, ReadsHandOutDeepCopies) {
  struct Case {
    const char* name;
    std::function<std::vector<WorkOrder>(const WorkOrderStore&)> read;
  };
  const Case kCases[] = {
      {"Get", [](const WorkOrderStore& s) { return std::vector<WorkOrder>{*s.Get("o1")}; }},
      {"GetByVillage", [](const WorkOrderStore& s) { return s.GetByVillage("v1"); }},
      {"All", [](const WorkOrderStore& s) { return s.All(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WorkOrderStore store;
    ASSERT_TRUE(store.Add(Order("o1")).ok());
    std::vector<WorkOrder> got = c.read(store);
    ASSERT_EQ(got.size(), 1u);
    // The edits reach every level: a zone's counter, a block's fields, a zone's block list and the
    // order's zone list. A copy that shared any of these with the store would fail the comparison
    // below.
    got[0].Zones[0].PlacedBlocks = 2;
    got[0].Zones[0].Blocks[1].Placed = true;
    got[0].Zones[0].Blocks[1].BlockCode = "changed";
    got[0].Zones[1].Blocks.clear();
    got[0].Zones.pop_back();
    EXPECT_EQ(store.Get("o1"), Order("o1"));
  }
}

TEST(WorkOrderStoreTest, GetByVillageRemoveAndClear) {
  WorkOrderStore store;
  ASSERT_TRUE(store.Add(Order("o1", "v1")).ok());
  ASSERT_TRUE(store.Add(Order("o2", "v2")).ok());
  ASSERT_TRUE(store.Add(Order("o3", "v1")).ok());
  EXPECT_EQ(SortedIds(store.GetByVillage("v1")), (std::vector<std::string>{"o1", "o3"}));
  // "v" is a prefix of both village ids, so this shows that the match is on the whole id.
  EXPECT_TRUE(store.GetByVillage("v").empty());

  store.Remove("o1");
  // Removing an id that is not held leaves the other orders in place.
  store.Remove("unknown");
  EXPECT_EQ(SortedIds(store.All()), (std::vector<std::string>{"o2", "o3"}));
  store.Clear();
  EXPECT_EQ(store.Count(), 0u);
}

TEST(WorkOrderStoreTest, LoadFromReplacesAndLaterDuplicateWins) {
  WorkOrderStore store;
  ASSERT_TRUE(store.Add(Order("old")).ok());
  // The two "o1" entries differ only in village, which tells which of them was kept.
  store.LoadFrom({Order("o1", "first"), Order("o2"), Order("o1", "second")});
  EXPECT_EQ(SortedIds(store.All()), (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(store.Get("o1")->VillageID, "second");
  store.LoadFrom({});
  EXPECT_EQ(store.Count(), 0u);
}

// The edges of both bounds: the last order that fits is stored, the next is
// refused with the store unchanged; replacing an order counts only the
// difference, and what Update and Remove change is counted too.
TEST(WorkOrderStoreTest, AddRefusesWhatWouldPassEitherBound) {
  // Serves as the size of "o2" and "o3" too, because the ids have equal length and the rest of the
  // order is the same.
  const size_t one = fernmarch::store::WorkOrderBytes(Order("o1"));
  {
    WorkOrderStore store(WorkOrderStore::Limits{.maxOrders = 2, .maxBytes = 1 << 20});
    ASSERT_TRUE(store.Add(Order("o1")).ok());
    ASSERT_TRUE(store.Add(Order("o2")).ok());
    const fernmarch::util::Status refused = store.Add(Order("o3"));
    EXPECT_EQ(refused.code(), fernmarch::util::StatusCode::kResourceExhausted);
    EXPECT_EQ(SortedIds(store.All()), (std::vector<std::string>{"o1", "o2"}));
    EXPECT_TRUE(store.Add(Order("o2", "v9")).ok());  // A replacement needs no room.
    store.Remove("o1");
    EXPECT_TRUE(store.Add(Order("o3")).ok());
  }
  {
    // Room for exactly two orders by bytes, with the count limit set far too high to interfere.
    WorkOrderStore store(WorkOrderStore::Limits{.maxOrders = 100, .maxBytes = 2 * one});
    ASSERT_TRUE(store.Add(Order("o1")).ok());
    ASSERT_TRUE(store.Add(Order("o2")).ok());
    EXPECT_EQ(store.Bytes(), 2 * one);
    EXPECT_FALSE(store.Add(Order("o3")).ok());
    WorkOrder longer = Order("o2");
    // Replacing "o2" with this would bring the total to 2 * one + 1, just past the budget.
    longer.SchematicCode += "x";
    EXPECT_FALSE(store.Add(longer).ok());  // One byte over.
    // A refused replacement must not cost the order already held.
    EXPECT_EQ(store.Get("o2"), Order("o2"));
    ASSERT_TRUE(store.Update("o2", [](WorkOrder& o) { o.Zones.clear(); }));
    // "o1" still counts in full, while "o2" counts at its size without zones, measured from the
    // stored copy.
    EXPECT_EQ(store.Bytes(), one + fernmarch::store::WorkOrderBytes(*store.Get("o2")));
    store.Remove("o1");
    // With "o1" gone, the longer order replaces the stripped "o2" and is the only one left, hence
    // one + 1 below.
    EXPECT_TRUE(store.Add(longer).ok());
    EXPECT_EQ(store.Bytes(), one + 1);
    store.Clear();
    EXPECT_EQ(store.Bytes(), 0u);
  }
}

// An updater places blocks one by one, keeping each zone's PlacedBlocks equal
// to its placed blocks; readers' copies must always show that agreement.
TEST(WorkOrderStoreConcurrencyTest, CopiesAreConsistentWhileUpdating) {
  WorkOrderStore store;
  WorkOrder big = Order("o1");
  // Replaces the two sample blocks with 200 unplaced ones, so a copy takes long enough to overlap
  // with updates.
  big.Zones[0].Blocks.assign(200, ZoneBlock{0, 0, 0, "stone", false});
  ASSERT_TRUE(store.Add(big).ok());
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};

  std::thread updater([&] {
    // Even rounds place all 200 blocks and odd rounds take them back, so after four rounds the
    // count is 0 again, as the last check expects.
    for (int round = 0; round < 4; ++round) {
      for (size_t i = 0; i < 200; ++i) {
        store.Update("o1", [&](WorkOrder& o) {
          WorkZone& zone = o.Zones[0];
          const bool place = round % 2 == 0;
          // The flag and the counter change within one callback, so a reader that saw only one of
          // the two changes would count a mismatch.
          zone.Blocks[i].Placed = place;
          zone.PlacedBlocks += place ? 1 : -1;
          // Runs at i = 0, 50, 100 and 150, growing the list by four blocks a round. They are
          // unplaced and go at the end, so neither the counter nor indexes 0 to 199 are affected,
          // while the growing vector may move its storage under a reader that shared it.
          if (i % 50 == 0) zone.Blocks.push_back(ZoneBlock{1, 1, 1, "extra", false});
        });
      }
    }
    // Readers loop until this is set, so it must come after the last update and before they are
    // joined.
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const WorkOrder& o : store.All()) {
          const WorkZone& zone = o.Zones[0];
          const auto placed = std::count_if(zone.Blocks.begin(), zone.Blocks.end(),
                                            [](const ZoneBlock& b) { return b.Placed; });
          // Mismatches are tallied in an atomic because both readers may add to it, and checked
          // once the threads have ended.
          if (placed != zone.PlacedBlocks) badReads.fetch_add(1);
        }
      }
    });
  }
  updater.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(store.Get("o1")->Zones[0].PlacedBlocks, 0);
}

}  // namespace
