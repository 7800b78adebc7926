// Work orders: tables `work_orders`, `work_zones` and `zone_blocks`, written
// as a whole per flush and reassembled from three queries at load.

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"

namespace fernmarch::persist {
namespace {

// A zone while the load assembles the blocks: (order id, zone index).
using ZoneKey = std::pair<std::string, int32_t>;

}  // namespace

util::StatusOr<std::vector<store::WorkOrder>> DB::LoadAllWorkOrders() {
  // The work sits in a lambda so that each of its exits, early errors included, hands its result
  // to loaded() in the final return.
  auto load = [&]() -> util::StatusOr<std::vector<store::WorkOrder>> {
    util::StatusOr<PgConnection> conn = pool_->Acquire();
    if (!conn.ok()) return conn.status();
    util::StatusOr<PgResult> orderRows = conn->Query(
        "SELECT order_id, village_id, schematic_code, pos_x, pos_y, pos_z, rotation, status, "
        "total_blocks, placed_blocks, created_at, completed_at FROM work_orders");
    if (!orderRows.ok()) return orderRows.status();
    std::vector<store::WorkOrder> orders;
    orders.reserve(static_cast<size_t>(orderRows->Rows()));
    for (int r = 0; r < orderRows->Rows(); ++r) {
      PgResult::Row row = orderRows->RowAt(r);
      store::WorkOrder& o = orders.emplace_back();
      o.OrderID = row.Text(0);
      o.VillageID = row.Text(1);
      o.SchematicCode = row.Text(2);
      o.PosX = row.Int32(3);
      o.PosY = row.Int32(4);
      o.PosZ = row.Int32(5);
      o.Rotation = row.Int32(6);
      // The enum's number is the stored form, written by FlushWorkOrders with the opposite cast.
      // Renumbering the enumerators would change the meaning of rows already stored, and no range
      // check is made here.
      o.Status = static_cast<store::WorkOrderStatus>(row.Int32(7));
      o.TotalBlocks = row.Int32(8);
      o.PlacedBlocks = row.Int32(9);
      o.CreatedAt = row.Float(10);
      o.CompletedAt = row.Float(11);
      if (!row.status().ok()) return row.status();
    }
    // Indexes into `orders`, which no longer grows.
    std::unordered_map<std::string, size_t> orderIndex;
    // Maps each id to its position, so that a zone row finds its order without a search through
    // the list.
    for (size_t i = 0; i < orders.size(); ++i) orderIndex.emplace(orders[i].OrderID, i);

    // Sorting by zone_index sets the order of each Zones vector. An order flushed with zones 2 and
    // 0, in that order, comes back with 0 first.
    util::StatusOr<PgResult> zoneRows = conn->Query(
        "SELECT order_id, zone_index, offset_x, offset_y, offset_z, width, height, depth, "
        "status, assigned_builder, total_blocks, placed_blocks FROM work_zones ORDER BY "
        "order_id, zone_index");
    if (!zoneRows.ok()) return zoneRows.status();
    // (order position, zone position): zone vectors stop growing before the
    // blocks are read.
    std::map<ZoneKey, std::pair<size_t, size_t>> zoneIndex;
    for (int r = 0; r < zoneRows->Rows(); ++r) {
      PgResult::Row row = zoneRows->RowAt(r);
      const std::string orderID(row.Text(0));
      auto order = orderIndex.find(orderID);
      store::WorkZone zone;
      zone.ZoneIndex = row.Int32(1);
      zone.OffsetX = row.Int32(2);
      zone.OffsetY = row.Int32(3);
      zone.OffsetZ = row.Int32(4);
      zone.Width = row.Int32(5);
      zone.Height = row.Int32(6);
      zone.Depth = row.Int32(7);
      zone.Status = static_cast<store::WorkZoneStatus>(row.Int32(8));
      zone.AssignedBuilder = row.Text(9);
      zone.TotalBlocks = row.Int32(10);
      zone.PlacedBlocks = row.Int32(11);
      if (!row.status().ok()) return row.status();
      // A zone whose order wasn't loaded is skipped. The row's status is checked first, so an
      // unreadable row fails the load even if it would have been skipped.
      if (order == orderIndex.end()) continue;
      std::vector<store::WorkZone>& zones = orders[order->second].Zones;
      // The size before the push is the position the zone is about to take. Position and ZoneIndex
      // can differ: zones numbered 0 and 3 sit at positions 0 and 1, so a block of zone 3 must be
      // added to Zones[1].
      zoneIndex[{orderID, zone.ZoneIndex}] = {order->second, zones.size()};
      zones.push_back(std::move(zone));
    }

    // FlushWorkOrders stores each block's list position as block_index, so sorting by it restores
    // the order of the Blocks vector.
    util::StatusOr<PgResult> blockRows = conn->Query(
        "SELECT order_id, zone_index, offset_x, offset_y, offset_z, block_code, placed FROM "
        "zone_blocks ORDER BY order_id, zone_index, block_index");
    if (!blockRows.ok()) return blockRows.status();
    for (int r = 0; r < blockRows->Rows(); ++r) {
      PgResult::Row row = blockRows->RowAt(r);
      ZoneKey key{std::string(row.Text(0)), row.Int32(1)};
      store::ZoneBlock block;
      block.OffsetX = row.Int32(2);
      block.OffsetY = row.Int32(3);
      block.OffsetZ = row.Int32(4);
      block.BlockCode = row.Text(5);
      block.Placed = row.Bool(6);
      if (!row.status().ok()) return row.status();
      auto zone = zoneIndex.find(key);
      // Blocks of a zone that was not indexed above, including those of skipped zones, are passed
      // over.
      if (zone == zoneIndex.end()) continue;
      orders[zone->second.first].Zones[zone->second.second].Blocks.push_back(std::move(block));
    }
    logger_.Logf("Loaded {} work orders from database", orders.size());
    return orders;
  };
  return loaded(kWorkOrders, load());
}

// Replaces the stored work orders with the given list: an order missing from it is gone after the
// commit, and an empty list leaves no orders.
util::Status DB::FlushWorkOrders(const std::vector<store::WorkOrder>& orders) {
  // The guard comes before the DELETE because a refused flush must leave the stored rows
  // untouched. It uses the same kWorkOrders key under which the load reports its result.
  if (util::Status guard = mayFlush(kWorkOrders, "work orders"); !guard.ok()) return guard;
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // Deletion and inserts share one transaction, so other connections go on seeing the old orders
  // until the COMMIT.
  if (util::Status status = conn->Exec("BEGIN"); !status.ok()) return status;
  // No statement here deletes zone or block rows; clearing them along with their orders is left to
  // the table definitions.
  if (util::Status status = conn->Exec("DELETE FROM work_orders"); !status.ok()) return status;
  // The orders, then their zones, then the zones' blocks, each in list
  // order, so that every row's key it refers to is already written.
  struct ZoneRef {
    // These pointers, like those in BlockRef, point into the caller's list, which must not change
    // until the flush returns.
    const store::WorkOrder* order;
    const store::WorkZone* zone;
  };
  struct BlockRef {
    const store::WorkOrder* order;
    const store::WorkZone* zone;
    // Position in the zone's Blocks, written as block_index.
    size_t index;
  };
  std::vector<ZoneRef> zones;
  std::vector<BlockRef> blocks;
  // Flattens the nested lists, since ExecEach takes a row count and builds each row from a single
  // index. An order with two zones of 3 and 1 blocks adds 2 zone entries and 4 block entries.
  for (const store::WorkOrder& o : orders) {
    for (const store::WorkZone& z : o.Zones) {
      zones.push_back({&o, &z});
      for (size_t j = 0; j < z.Blocks.size(); ++j) blocks.push_back({&o, &z, j});
    }
  }
  if (util::Status status = conn->ExecEach(
          "INSERT INTO work_orders (order_id, village_id, schematic_code, pos_x, pos_y, pos_z, "
          "rotation, status, total_blocks, placed_blocks, created_at, completed_at) VALUES "
          "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
          orders.size(),
          [&](size_t i) {
            // Builds the parameters of row i; their order must match the column list above.
            const store::WorkOrder& o = orders[i];
            return PgParams()
                .Text(o.OrderID)
                .Text(o.VillageID)
                .Text(o.SchematicCode)
                .Int(o.PosX)
                .Int(o.PosY)
                .Int(o.PosZ)
                .Int(o.Rotation)
                .Int(static_cast<int32_t>(o.Status))
                .Int(o.TotalBlocks)
                .Int(o.PlacedBlocks)
                .Double(o.CreatedAt)
                .Double(o.CompletedAt);
          });
      !status.ok()) {
    return status;
  }
  if (util::Status status = conn->ExecEach(
          "INSERT INTO work_zones (order_id, zone_index, offset_x, offset_y, offset_z, width, "
          "height, depth, status, assigned_builder, total_blocks, placed_blocks) VALUES "
          "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
          zones.size(),
          [&](size_t i) {
            // The zone doesn't supply its order's id here, so that comes from the order kept
            // beside it in the ZoneRef.
            const store::WorkZone& z = *zones[i].zone;
            return PgParams()
                .Text(zones[i].order->OrderID)
                .Int(z.ZoneIndex)
                .Int(z.OffsetX)
                .Int(z.OffsetY)
                .Int(z.OffsetZ)
                .Int(z.Width)
                .Int(z.Height)
                .Int(z.Depth)
                .Int(static_cast<int32_t>(z.Status))
                .Text(z.AssignedBuilder)
                .Int(z.TotalBlocks)
                .Int(z.PlacedBlocks);
          });
      !status.ok()) {
    return status;
  }
  if (util::Status status = conn->ExecEach(
          "INSERT INTO zone_blocks (order_id, zone_index, block_index, offset_x, offset_y, "
          "offset_z, block_code, placed) VALUES ($1,$2,$3,$4,$5,$6,$7,$8)",
          blocks.size(),
          [&](size_t i) {
            const BlockRef& ref = blocks[i];
            // The row carries the zone's ZoneIndex, not its position in the list, because the load
            // matches blocks to zones by order id and ZoneIndex.
            const store::ZoneBlock& b = ref.zone->Blocks[ref.index];
            return PgParams()
                .Text(ref.order->OrderID)
                .Int(ref.zone->ZoneIndex)
                .Int(static_cast<int64_t>(ref.index))
                .Int(b.OffsetX)
                .Int(b.OffsetY)
                .Int(b.OffsetZ)
                .Text(b.BlockCode)
                .Bool(b.Placed);
          });
      !status.ok()) {
    return status;
  }
  // The new rows replace the old ones only once this succeeds, so the log line and the Ok status
  // come after it.
  if (util::Status status = conn->Exec("COMMIT"); !status.ok()) return status;
  logger_.Logf("Flushed {} work orders to database", orders.size());
  return util::Status::Ok();
}

}  // namespace fernmarch::persist
