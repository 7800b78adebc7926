// Settlements, work orders and events through the database.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migrated_db.h"

namespace fernmarch::persist {
namespace {

using SettlementPersistTest = MigratedDb;

// Builds an order with one zone per entry of blocksPerZone, each holding that many blocks. An
// empty list gives an order without zones.
store::WorkOrder Order(const std::string& id, std::vector<int> blocksPerZone) {
  store::WorkOrder o;
  o.OrderID = id;
  o.VillageID = "v-1";
  o.SchematicCode = "house";
  o.PosX = -10;
  o.PosY = 64;
  o.PosZ = 20;
  o.Rotation = 90;
  o.Status = store::WorkOrderStatus::kActive;
  // Fixed whatever the zones hold; it equals the real sum only for {10, 20, 30}. Loading must
  // return the stored figure and not a recount.
  o.TotalBlocks = 60;
  o.PlacedBlocks = 5;
  // Not exact as a 32-bit float, which is why the round trip test narrows it before comparing.
  o.CreatedAt = 12.345;
  o.CompletedAt = 0;
  for (size_t z = 0; z < blocksPerZone.size(); ++z) {
    store::WorkZone& zone = o.Zones.emplace_back();
    zone.ZoneIndex = static_cast<int32_t>(z);
    zone.OffsetX = static_cast<int32_t>(z);
    zone.Width = 3;
    zone.Height = 4;
    zone.Depth = 5;
    zone.Status = store::WorkZoneStatus::kAssigned;
    zone.AssignedBuilder = "settler-" + std::to_string(z);
    zone.TotalBlocks = blocksPerZone[z];
    for (int b = 0; b < blocksPerZone[z]; ++b) {
      // Each block differs from its neighbours, so a lost or swapped one shows up. Block 4, for
      // example, sits at (4, -4, 1) and is placed, while block 5 is not.
      zone.Blocks.push_back(store::ZoneBlock{.OffsetX = b,
                                             .OffsetY = -b,
                                             .OffsetZ = b % 3,
                                             .BlockCode = "block-" + std::to_string(b),
                                             .Placed = b % 2 == 0});
    }
  }
  return o;
}

// A flush replaces the table, so repeating it must not collide with its own rows, and an empty
// list clears them.
TEST_F(SettlementPersistTest, SettlementsRoundTripAndAFlushReplacesThem) {
  store::Settlement a{.VillageID = "v-1",
                      .VillageName = "Oakham",
                      .VillageType = "farm",
                      .Biome = "plains",
                      .CenterX = -100,
                      .CenterY = 70,
                      .CenterZ = INT32_MAX,
                      .VillageRadius = 48,
                      .CreatedGameTime = 123.456789};
  store::Settlement b = a;
  b.VillageID = "v-2";
  ASSERT_TRUE(db_->FlushSettlements({a, b}).ok());
  ASSERT_TRUE(db_->FlushSettlements({a, b}).ok());  // The same list twice: unchanged.
  EXPECT_TRUE(logs_.Contains("Persist: flushed 2 settlements"));
  auto loaded = db_->LoadAllSettlements();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  // CreatedGameTime is compared unrounded, so 123.456789 has to be kept as a 64-bit value, unlike
  // an order's CreatedAt.
  for (const store::Settlement& s : *loaded) EXPECT_EQ(s, s.VillageID == "v-1" ? a : b);
  ASSERT_TRUE(db_->FlushSettlements({}).ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 0 settlements"));
  EXPECT_EQ(Value("SELECT count(*) FROM settlements"), "0");
}

// The list is long enough to need several inserts, so a failure can come after earlier batches
// have already succeeded.
TEST_F(SettlementPersistTest, ManyRowsGoInBatchesAndALateFailureKeepsTheOldRows) {
  std::vector<store::Settlement> many(700);
  for (size_t i = 0; i < many.size(); ++i) many[i].VillageID = "v-" + std::to_string(i);
  ASSERT_TRUE(db_->FlushSettlements(many).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM settlements"), "700");
  // A repeated id in the third batch: nothing of this flush stays.
  std::vector<store::Settlement> clash(many.begin(), many.begin() + 600);
  // Row 601 repeats the id v-550. Passing an element of the same vector is fine, since push_back
  // must work even if it reallocates.
  clash.push_back(clash[550]);
  EXPECT_FALSE(db_->FlushSettlements(clash).ok());
  // The old 700 are back: both the removal of the old rows and the batches inserted before the
  // failure were undone.
  EXPECT_EQ(Value("SELECT count(*) FROM settlements"), "700");
  // The connection is usable again afterwards.
  ASSERT_TRUE(db_->FlushSettlements({many[0]}).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM settlements"), "1");
}

// Orders, zones and blocks live in three tables, and the load has to join them again without
// losing the order of zones and blocks.
TEST_F(SettlementPersistTest, OrdersComeBackWithTheirZonesAndBlocksInOrder) {
  const store::WorkOrder order = Order("o-1", {10, 20, 30});
  const store::WorkOrder bare = Order("o-2", {});
  ASSERT_TRUE(db_->FlushWorkOrders({order, bare}).ok());
  EXPECT_TRUE(logs_.Contains("Flushed 2 work orders to database"));
  EXPECT_EQ(Value("SELECT count(*) FROM zone_blocks"), "60");
  // Orphans the load must skip.
  Sql(R"sql(ALTER TABLE zone_blocks DROP CONSTRAINT zone_blocks_order_id_zone_index_fkey;
      ALTER TABLE work_zones DROP CONSTRAINT work_zones_order_id_fkey;
      INSERT INTO work_zones (order_id, zone_index, offset_x, offset_y, offset_z, width, height,
        depth) VALUES ('missing', 0, 0, 0, 0, 1, 1, 1);
      INSERT INTO zone_blocks (order_id, zone_index, block_index, offset_x, offset_y, offset_z,
        block_code) VALUES ('o-1', 7, 0, 0, 0, 0, 'stray');)sql");
  // The foreign keys had to go first, or the database would refuse these rows. One zone names an
  // order that does not exist, one block names zone 7 of o-1, which has none. Dropping the keys
  // affects this test alone, as the fixture makes a new database for each.
  auto loaded = db_->LoadAllWorkOrders();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(logs_.Contains("Loaded 2 work orders from database"));
  ASSERT_EQ(loaded->size(), 2u);
  for (const store::WorkOrder& o : *loaded) {
    store::WorkOrder want = o.OrderID == "o-1" ? order : bare;
    want.CreatedAt = static_cast<float>(want.CreatedAt);  // A REAL column.
    // The full comparison also proves that the stray block did not create a zone in o-1, and that
    // an order without zones is still loaded.
    EXPECT_EQ(o, want) << o.OrderID;
  }
}

TEST_F(SettlementPersistTest, AnEmptyOrderListEmptiesAllThreeTables) {
  ASSERT_TRUE(db_->FlushWorkOrders({Order("o-1", {2})}).ok());
  ASSERT_TRUE(db_->FlushWorkOrders({}).ok());
  EXPECT_TRUE(logs_.Contains("Flushed 0 work orders to database"));
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM work_orders) + (SELECT count(*) FROM work_zones) "
                  "+ (SELECT count(*) FROM zone_blocks)"),
            "0");
  auto loaded = db_->LoadAllWorkOrders();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(logs_.Contains("Loaded 0 work orders from database"));
}

TEST_F(SettlementPersistTest, TwoZonesWithOneIndexFailTheWholeFlush) {
  ASSERT_TRUE(db_->FlushWorkOrders({Order("kept", {1})}).ok());
  store::WorkOrder clash = Order("o-1", {1, 1});
  // Both zones now claim index 0 within one order, which the database rejects.
  clash.Zones[1].ZoneIndex = 0;
  EXPECT_FALSE(db_->FlushWorkOrders({clash}).ok());
  // The order from the earlier flush is still there, so the failed one did not leave the table
  // cleared.
  EXPECT_EQ(Value("SELECT string_agg(order_id, ',') FROM work_orders"), "kept");
}

// Events are appended one at a time and not replaced as a list, so they need pruning. World times
// 0, 1 and 2 make u-2 the newest.
TEST_F(SettlementPersistTest, EventsAppendLoadNewestFirstAndPrune) {
  for (int i = 0; i < 3; ++i) {
    store::Event e;
    e.Type = "death";
    e.WorldTime = i;
    // Event 0 has no data and must be stored as an empty JSON object, since an empty string is not
    // valid JSON.
    e.DataJSON = i == 0 ? "" : R"({"cause":"wolf"})";
    e.UUID = "u-" + std::to_string(i);
    e.RegionX = -i;
    ASSERT_TRUE(db_->AppendEvent(e).ok());
  }
  store::Event bad;
  bad.Type = "damage";
  bad.DataJSON = "not json";
  // Text that is not JSON fails the append, and the count of 3 below confirms that it left no row.
  EXPECT_FALSE(db_->AppendEvent(bad).ok());
  auto recent = db_->LoadRecentEvents(10);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 3u);
  EXPECT_EQ((*recent)[0].UUID, "u-2");
  // The space after the colon was not in the appended text: the JSON comes back reformatted, so
  // callers cannot expect the same bytes.
  EXPECT_EQ((*recent)[0].DataJSON, R"({"cause": "wolf"})");
  EXPECT_EQ((*recent)[2].DataJSON, "{}");
  EXPECT_EQ((*recent)[2].RegionX, 0);
  EXPECT_EQ((*recent)[1].RegionX, -1);
  // The argument is the number of newest events to keep, not a time: 1 leaves u-2, and 0 leaves
  // nothing.
  ASSERT_TRUE(db_->PruneEvents(1).ok());
  EXPECT_EQ(Value("SELECT entity_uuid FROM events"), "u-2");
  ASSERT_TRUE(db_->PruneEvents(0).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM events"), "0");
}

}  // namespace
}  // namespace fernmarch::persist
