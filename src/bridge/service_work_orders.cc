// Construction work orders: the bridge creates an order with its zones and
// blocks, then reports placed blocks; the counts and statuses are kept here
// and the start and completion of each order go out on the event stream.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "bridge/fernmarch_service.h"
#include "store/work_order.h"
#include "store/work_order_store.h"
#include "util/json_writer.h"
#include "util/status.h"

namespace fernmarch::bridge {
namespace {

store::WorkOrder OrderFromProto(const v1::WorkOrder& order) {
  store::WorkOrder stored;
  stored.OrderID = order.order_id();
  stored.VillageID = order.village_id();
  stored.SchematicCode = order.schematic_code();
  stored.PosX = order.pos_x();
  stored.PosY = order.pos_y();
  stored.PosZ = order.pos_z();
  stored.Rotation = order.rotation();
  // A new order is active whatever the request says; its counters start at
  // zero, its total is taken as sent.
  stored.Status = store::WorkOrderStatus::kActive;
  stored.TotalBlocks = order.total_blocks();
  stored.PlacedBlocks = 0;
  stored.CreatedAt = order.created_at();
  stored.CompletedAt = 0;
  stored.Zones.reserve(static_cast<size_t>(order.zones_size()));
  for (const v1::WorkZone& zone : order.zones()) {
    store::WorkZone& storedZone = stored.Zones.emplace_back();
    storedZone.ZoneIndex = zone.zone_index();
    storedZone.OffsetX = zone.offset_x();
    storedZone.OffsetY = zone.offset_y();
    storedZone.OffsetZ = zone.offset_z();
    storedZone.Width = zone.width();
    storedZone.Height = zone.height();
    storedZone.Depth = zone.depth();
    storedZone.TotalBlocks = zone.total_blocks();
    storedZone.Status = store::WorkZoneStatus::kPending;
    storedZone.PlacedBlocks = 0;
    storedZone.Blocks.reserve(static_cast<size_t>(zone.blocks_size()));
    for (const v1::ZoneBlock& block : zone.blocks()) {
      storedZone.Blocks.push_back(store::ZoneBlock{block.offset_x(), block.offset_y(),
                                                   block.offset_z(), block.block_code(), false});
    }
  }
  return stored;
}

// `count` + `delta`, held at the ends of the int32 range instead of
// overflowing; a negative delta subtracts.
int32_t AddBlocks(int32_t count, int32_t delta) {
  const int64_t sum = int64_t{count} + delta;
  if (sum > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

// An event for event streams only: type and data, every other field empty.
v1::EcosystemEvent StreamEvent(std::string type, std::string data) {
  v1::EcosystemEvent event;
  event.set_event_type(std::move(type));
  event.set_data_json(std::move(data));
  return event;
}

}  // namespace

grpc::Status FernmarchService::CreateWorkOrder(grpc::ServerContext* /*context*/,
                                               const v1::CreateWorkOrderRequest* request,
                                               v1::CreateWorkOrderResponse* response) {
  if (!request->has_order()) return grpc::Status(grpc::StatusCode::UNKNOWN, "order is required");
  const v1::WorkOrder& order = request->order();
  // The store is bounded; an order beyond its bounds is refused like any
  // other request the server has no room for, and nothing is announced.
  if (const util::Status added = workOrderStore_.Add(OrderFromProto(order)); !added.ok()) {
    logger_.Logf("Warning: CreateWorkOrder: refused {} for village {}: {}", order.order_id(),
                 order.village_id(), added.message());
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, added.message());
  }
  logger_.Logf("CreateWorkOrder: {} for village {} ({}), {} zones, {} blocks", order.order_id(),
               order.village_id(), order.schematic_code(), order.zones_size(),
               order.total_blocks());

  // The ids and the code come from outside: the writer quotes them, so the
  // data stays valid JSON whatever they hold.
  util::JsonWriter data;
  data.BeginObject()
      .Key("order_id")
      .String(order.order_id())
      .Key("village_id")
      .String(order.village_id())
      .Key("schematic")
      .String(order.schematic_code())
      .EndObject();
  // Only strings are written, so the writer cannot fail.
  broadcaster_.Broadcast(StreamEvent("construction_started", std::move(data.Finish()).value()));

  // The order goes back as the bridge sent it.
  *response->mutable_order() = order;
  return grpc::Status::OK;
}

grpc::Status FernmarchService::ReportConstructionProgress(grpc::ServerContext* /*context*/,
                                                          const v1::ReportProgressRequest* request,
                                                          v1::ReportProgressResponse* response) {
  const int32_t zoneIndex = request->zone_index();
  const int32_t placed = request->blocks_placed();
  const bool found = workOrderStore_.Update(request->order_id(), [&](store::WorkOrder& order) {
    order.PlacedBlocks = AddBlocks(order.PlacedBlocks, placed);
    // The zone at that position of the list, whatever its ZoneIndex says.
    if (zoneIndex >= 0 && static_cast<size_t>(zoneIndex) < order.Zones.size()) {
      store::WorkZone& zone = order.Zones[static_cast<size_t>(zoneIndex)];
      zone.PlacedBlocks = AddBlocks(zone.PlacedBlocks, placed);
      if (zone.PlacedBlocks >= zone.TotalBlocks) {
        zone.Status = store::WorkZoneStatus::kComplete;
      } else if (zone.Status == store::WorkZoneStatus::kPending) {
        zone.Status = store::WorkZoneStatus::kAssigned;
      }
      response->set_zone_status(static_cast<v1::WorkZoneStatus>(zone.Status));
      response->set_zone_placed_blocks(zone.PlacedBlocks);
    }
    bool allComplete = true;
    for (const store::WorkZone& zone : order.Zones) {
      allComplete = allComplete && zone.Status == store::WorkZoneStatus::kComplete;
    }
    if (allComplete) order.Status = store::WorkOrderStatus::kComplete;
    response->set_order_status(static_cast<v1::WorkOrderStatus>(order.Status));
    response->set_order_placed_blocks(order.PlacedBlocks);
  });
  if (!found) {
    return grpc::Status(grpc::StatusCode::UNKNOWN,
                        "work order " + request->order_id() + " not found");
  }

  // Announced on every report for a complete order, not only the one that
  // completed it.
  if (response->order_status() == v1::WORK_ORDER_COMPLETE) {
    util::JsonWriter data;
    data.BeginObject().Key("order_id").String(request->order_id()).EndObject();
    broadcaster_.Broadcast(StreamEvent("construction_complete", std::move(data.Finish()).value()));
  }
  return grpc::Status::OK;
}

}  // namespace fernmarch::bridge
