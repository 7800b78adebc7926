// CreateWorkOrder and ReportConstructionProgress through a real gRPC client:
// the stored records, the zone and order status rules, the plain errors and
// the two construction events on the event stream.

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridge/event_broadcaster.h"
#include "bridge/fernmarch_service.h"
#include "store/work_order.h"
#include "store/work_order_store.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using bridge::EventBroadcaster;
using store::WorkOrderStatus;
using store::WorkZoneStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestBridge;

// An order "o-1" of village "v-1" with one zone per entry of `zoneTotals`,
// each of that many blocks and with one block listed.
v1::WorkOrder Order(const std::vector<int>& zoneTotals, const std::string& id = "o-1") {
  // The order is built with a nonzero or nonempty value in the fields set here, so a test can tell
  // a copied field from one the server fills in itself.
  v1::WorkOrder order;
  order.set_order_id(id);
  order.set_village_id("v-1");
  order.set_schematic_code("house-small");
  order.set_pos_x(10);
  order.set_pos_y(64);
  order.set_pos_z(-20);
  order.set_rotation(90);
  // Not read on create.
  order.set_status(v1::WORK_ORDER_QUEUED);
  order.set_placed_blocks(7);
  order.set_completed_at(99);
  // Unlike the placed count, this total is kept as sent and is not recomputed from the zones:
  // Order({10, 0}) is stored and logged with 123 blocks, not 10.
  order.set_total_blocks(123);
  order.set_created_at(1000.5);
  for (size_t i = 0; i < zoneTotals.size(); ++i) {
    v1::WorkZone* zone = order.add_zones();
    // The zone's own index is deliberately not its position: the first zone carries 10, the second
    // 11. Progress reports address zones by position, so a report for zone 0 reaches the zone
    // stored with index 10, and mixing up the two would show in the tests.
    zone->set_zone_index(static_cast<int>(i) + 10);
    zone->set_offset_x(1);
    zone->set_offset_y(2);
    zone->set_offset_z(3);
    zone->set_width(4);
    zone->set_height(5);
    zone->set_depth(6);
    zone->set_total_blocks(zoneTotals[i]);
    // Not read on create.
    zone->set_status(v1::ZONE_COMPLETE);
    zone->set_assigned_builder("someone");
    zone->set_placed_blocks(3);
    v1::ZoneBlock* block = zone->add_blocks();
    block->set_offset_x(7);
    block->set_offset_y(8);
    block->set_offset_z(9);
    block->set_block_code("game:planks-oak");
    // Dropped on create like the zone's own progress: the creation test expects the stored block
    // with its placed flag false.
    block->set_placed(true);
  }
  return order;
}

// One bridge and one event subscription per test. Create and Report go through the RPC client,
// orders() looks straight into the store behind it, and Broadcast drains the events the calls
// produced.
class WorkOrdersTest : public ::testing::Test {
 protected:
  store::WorkOrderStore& orders() { return bridge_.components().workOrderStore(); }

  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, so
  // the calling test still runs on and may report further failures.
  void Create(const v1::WorkOrder& order) {
    v1::CreateWorkOrderRequest request;
    *request.mutable_order() = order;
    v1::CreateWorkOrderResponse response;
    const grpc::Status status = bridge_.CreateWorkOrder(request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The order goes back as it was sent.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(response.order(), order));
  }

  // The count is a change to add, not a new total, and may be negative. EXPECT is used because a
  // fatal assertion cannot appear in a function that returns a value; after a failed call the
  // caller goes on with whatever the response holds.
  v1::ReportProgressResponse Report(const std::string& id, int zone, int placed) {
    v1::ReportProgressRequest request;
    request.set_order_id(id);
    request.set_zone_index(zone);
    request.set_blocks_placed(placed);
    v1::ReportProgressResponse response;
    const grpc::Status status = bridge_.ReportConstructionProgress(request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // (event type, data) of what was broadcast since the last call.
  std::vector<std::pair<std::string, std::string>> Broadcast() {
    std::vector<std::pair<std::string, std::string>> events;
    // Reads until the subscription has no message to give. Callers drain right after an RPC
    // returns, so the tests rely on the event being queued before the response arrives. Calling
    // this and ignoring the result discards earlier events, such as the start of an order.
    for (;;) {
      // The time passed is the earliest the clock can express and so already past, which lets the
      // drain end on an empty queue instead of waiting for another event.
      EventBroadcaster::Received received =
          subscription_->Receive(std::chrono::steady_clock::time_point::min());
      if (received.status != EventBroadcaster::ReceiveStatus::kMessage) return events;
      const v1::EcosystemEvent& event = *received.message;
      // Stream-only events carry nothing else.
      EXPECT_EQ(event.world_time(), 0);
      EXPECT_EQ(event.entity_uuid(), "");
      EXPECT_EQ(event.species_id(), "");
      EXPECT_EQ(event.region_x(), 0);
      EXPECT_EQ(event.region_z(), 0);
      events.emplace_back(event.event_type(), event.data_json());
    }
  }

  // Declared before the subscription because members are initialised in this order and destroyed
  // in reverse: the broadcaster exists before it is subscribed to, and the subscription goes away
  // first.
  TestBridge bridge_;
  // Subscribing while the fixture is built, before a test makes its first call, is what lets
  // Broadcast see the events of that call.
  std::unique_ptr<EventBroadcaster::Subscription> subscription_ =
      bridge_.components().service().broadcaster().Subscribe(EventBroadcaster::kStreamCapacity);
};

using Event = std::pair<std::string, std::string>;
// The completion event carries the order id alone, so this constant fits only tests that use the
// default id "o-1".
const Event kComplete = {"construction_complete", R"({"order_id":"o-1"})"};

TEST_F(WorkOrdersTest, CreationStoresAnActiveOrderWithPendingZones) {
  Create(Order({10, 0}));
  const std::optional<store::WorkOrder> stored = orders().Get("o-1");
  ASSERT_TRUE(stored.has_value());
  // The sent zone was complete, had a builder and 3 placed blocks; the stored one starts pending,
  // with no builder and a placed count of 0. Position, size, total and block code are copied.
  store::WorkZone zone{10, 1,  2, 3,
                       4,  5,  6, WorkZoneStatus::kPending,
                       "", 10, 0, {store::ZoneBlock{7, 8, 9, "game:planks-oak", false}}};
  store::WorkZone second = zone;
  second.ZoneIndex = 11;
  second.TotalBlocks = 0;
  // The last four values are the total as sent (123), the placed count reset from 7 to 0, the
  // creation time as sent, and the completion time reset from 99 to 0.
  EXPECT_EQ(*stored, (store::WorkOrder{"o-1",
                                       "v-1",
                                       "house-small",
                                       10,
                                       64,
                                       -20,
                                       90,
                                       WorkOrderStatus::kActive,
                                       {zone, second},
                                       123,
                                       0,
                                       1000.5,
                                       0}));
  EXPECT_TRUE(bridge_.logs().Contains(
      "CreateWorkOrder: o-1 for village v-1 (house-small), 2 zones, 123 blocks"));
  EXPECT_THAT(
      Broadcast(),
      ElementsAre(Event{"construction_started",
                        R"({"order_id":"o-1","village_id":"v-1","schematic":"house-small"})"}));
  // Nothing goes to the event log.
  EXPECT_TRUE(bridge_.components().eventLog().Recent(10).empty());

  // The same id again replaces the order.
  Create(Order({}));
  EXPECT_EQ(orders().Count(), 1u);
  // The two zones of the first version must be gone too, so a replacement is a whole new order and
  // not a merge.
  EXPECT_TRUE(orders().Get("o-1")->Zones.empty());
}

// Follows one order of 10 and 5 blocks through its states. A zone goes from pending to assigned to
// complete as its count reaches its total, and the order completes once both zones have.
TEST_F(WorkOrdersTest, ZonesCompleteInOrderThenTheOrder) {
  Create(Order({10, 5}));
  // Throws away the start event so that the later checks see only what the reports announce.
  Broadcast();

  v1::ReportProgressResponse response = Report("o-1", 0, 4);
  EXPECT_EQ(response.zone_status(), v1::ZONE_ASSIGNED);
  EXPECT_EQ(response.zone_placed_blocks(), 4);
  EXPECT_EQ(response.order_status(), v1::WORK_ORDER_ACTIVE);
  EXPECT_EQ(response.order_placed_blocks(), 4);

  // Reports accumulate: 4 + 6 reaches the zone's total of 10 and completes it. The order stays
  // active because the second zone is still pending, and nothing is broadcast.
  response = Report("o-1", 0, 6);
  EXPECT_EQ(response.zone_status(), v1::ZONE_COMPLETE);
  EXPECT_EQ(response.zone_placed_blocks(), 10);
  EXPECT_EQ(response.order_status(), v1::WORK_ORDER_ACTIVE);
  EXPECT_THAT(Broadcast(), IsEmpty());

  response = Report("o-1", 1, 5);
  EXPECT_EQ(response.zone_status(), v1::ZONE_COMPLETE);
  EXPECT_EQ(response.order_status(), v1::WORK_ORDER_COMPLETE);
  EXPECT_EQ(response.order_placed_blocks(), 15);
  EXPECT_THAT(Broadcast(), ElementsAre(kComplete));

  // Every further report for the complete order announces it again, with
  // any zone index; a complete zone stays complete below its total.
  response = Report("o-1", 0, -3);
  EXPECT_EQ(response.zone_status(), v1::ZONE_COMPLETE);
  EXPECT_EQ(response.zone_placed_blocks(), 7);
  EXPECT_EQ(response.order_status(), v1::WORK_ORDER_COMPLETE);
  // Index -1 matches no zone and the count is 0, yet the order is already complete, so the
  // announcement is repeated.
  Report("o-1", -1, 0);
  EXPECT_THAT(Broadcast(), ElementsAre(kComplete, kComplete));

  const store::WorkOrder stored = *orders().Get("o-1");
  EXPECT_EQ(stored.Status, WorkOrderStatus::kComplete);
  // The sum of the four reports that followed the order's 4: 4 + 6 + 5 - 3 + 0 = 12. Completion
  // does not freeze the count.
  EXPECT_EQ(stored.PlacedBlocks, 12);
  // Neither is ever set by these calls.
  EXPECT_EQ(stored.CompletedAt, 0);
  EXPECT_EQ(stored.Zones[0].AssignedBuilder, "");
}

// A total of 0 is met by a placed count of 0, but only a report triggers the check; creation
// leaves such a zone pending. The second zone still needs 3 blocks, so the order stays active.
TEST_F(WorkOrdersTest, EmptyZoneCompletesOnItsFirstReport) {
  Create(Order({0, 3}));
  const v1::ReportProgressResponse response = Report("o-1", 0, 0);
  EXPECT_EQ(response.zone_status(), v1::ZONE_COMPLETE);
  EXPECT_EQ(response.order_status(), v1::WORK_ORDER_ACTIVE);
}

// With no zone left to wait for, the first report completes the order. Its 2 blocks still count
// towards the order, while the zone half of the response stays at its defaults.
TEST_F(WorkOrdersTest, OrderWithoutZonesCompletesAtOnce) {
  Create(Order({}));
  Broadcast();
  const v1::ReportProgressResponse response = Report("o-1", 0, 2);
  EXPECT_EQ(response.order_status(), v1::WORK_ORDER_COMPLETE);
  EXPECT_EQ(response.order_placed_blocks(), 2);
  EXPECT_EQ(response.zone_status(), v1::WORK_ZONE_STATUS_UNSPECIFIED);
  EXPECT_EQ(response.zone_placed_blocks(), 0);
  EXPECT_THAT(Broadcast(), ElementsAre(kComplete));
}

TEST_F(WorkOrdersTest, ZoneIndexOutsideTheListChangesOnlyTheOrder) {
  Create(Order({10, 10}));
  // With two zones the valid positions are 0 and 1, so -1 and 2 lie just outside. Index 10 is the
  // stored index of the first zone and must still miss, which proves the lookup goes by position.
  for (const int zoneIndex : {-1, 2, 10, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(zoneIndex);
    const v1::ReportProgressResponse response = Report("o-1", zoneIndex, 3);
    EXPECT_EQ(response.zone_status(), v1::WORK_ZONE_STATUS_UNSPECIFIED);
    EXPECT_EQ(response.zone_placed_blocks(), 0);
    EXPECT_EQ(response.order_status(), v1::WORK_ORDER_ACTIVE);
  }
  const store::WorkOrder stored = *orders().Get("o-1");
  // Five reports of 3 blocks each count for the order although no zone took them.
  EXPECT_EQ(stored.PlacedBlocks, 15);
  for (const store::WorkZone& zone : stored.Zones) {
    EXPECT_EQ(zone.PlacedBlocks, 0);
    EXPECT_EQ(zone.Status, WorkZoneStatus::kPending);
  }
}

// Counts stick at the limits of int instead of wrapping round. A wrapped sum of INT_MAX and
// INT_MAX would be negative and would put the finished zone below its total.
TEST_F(WorkOrdersTest, CountsHoldAtTheEndsOfTheirRange) {
  Create(Order({INT_MAX}));
  Report("o-1", 0, INT_MAX);
  v1::ReportProgressResponse response = Report("o-1", 0, INT_MAX);
  EXPECT_EQ(response.order_placed_blocks(), INT_MAX);
  EXPECT_EQ(response.zone_placed_blocks(), INT_MAX);
  EXPECT_EQ(response.zone_status(), v1::ZONE_COMPLETE);

  Create(Order({5}, "o-2"));
  // A report that lowers the count still moves the zone from pending to assigned, since that step
  // does not require a positive count.
  Report("o-2", 0, INT_MIN);
  response = Report("o-2", 0, INT_MIN);
  EXPECT_EQ(response.order_placed_blocks(), INT_MIN);
  EXPECT_EQ(response.zone_placed_blocks(), INT_MIN);
  EXPECT_EQ(response.zone_status(), v1::ZONE_ASSIGNED);
}

TEST_F(WorkOrdersTest, PlainErrors) {
  v1::CreateWorkOrderResponse created;
  // A default request has no order message set, which is refused before anything is stored.
  grpc::Status status = bridge_.CreateWorkOrder(v1::CreateWorkOrderRequest(), &created);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "order is required");
  EXPECT_EQ(orders().Count(), 0u);

  v1::ReportProgressRequest request;
  request.set_order_id("nope");
  request.set_blocks_placed(1);
  v1::ReportProgressResponse progress;
  status = bridge_.ReportConstructionProgress(request, &progress);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "work order nope not found");
  EXPECT_THAT(Broadcast(), IsEmpty());
}

TEST_F(WorkOrdersTest, OutsideIdsStillGiveValidJson) {
  // Quote, backslash and newline would each break a JSON string if pasted in unescaped, and the
  // village and schematic values below try to close their string early.
  const std::string id = "o\"1\\\n</script>";
  v1::WorkOrder order = Order({}, id);
  order.set_village_id("v\"}");
  order.set_schematic_code("\"x\":1,\"y");
  Create(order);
  // The order has no zones, so this one report completes it and the drain finds exactly two
  // events, start and completion.
  Report(id, 0, 1);
  const std::vector<Event> events = Broadcast();
  ASSERT_EQ(events.size(), 2u);
  // Throws on malformed JSON, which fails the test. Comparing parsed values ignores the order of
  // keys, so the order is checked on the raw text afterwards.
  const nlohmann::json started = nlohmann::json::parse(events[0].second);
  EXPECT_EQ(started, (nlohmann::json{
                         {"order_id", id}, {"village_id", "v\"}"}, {"schematic", "\"x\":1,\"y"}}));
  // Keys in their order.
  EXPECT_EQ(events[0].second.find("{\"order_id\":"), 0u);
  EXPECT_LT(events[0].second.find("\"village_id\":"), events[0].second.find("\"schematic\":"));
  EXPECT_EQ(events[1].first, "construction_complete");
  EXPECT_EQ(nlohmann::json::parse(events[1].second), (nlohmann::json{{"order_id", id}}));
}

// A full store refuses a new order with RESOURCE_EXHAUSTED and a line naming
// it, announces nothing, and still takes progress reports and replacements.
TEST_F(WorkOrdersTest, AFullStoreRefusesNewOrders) {
  for (int i = 0; i < 10000; ++i) {  // The store's default bound.
    // Filling the store directly avoids ten thousand RPCs and leaves the event stream empty for
    // the check further down.
    store::WorkOrder order;
    order.OrderID = "filler-" + std::to_string(i);
    ASSERT_TRUE(orders().Add(std::move(order)).ok());
  }
  v1::CreateWorkOrderRequest request;
  *request.mutable_order() = Order({2}, "o-new");
  v1::CreateWorkOrderResponse response;
  const grpc::Status status = bridge_.CreateWorkOrder(request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(status.error_message(), ::testing::HasSubstr("work order store full"));
  EXPECT_FALSE(orders().Get("o-new").has_value());
  EXPECT_EQ(bridge_.logs().CountContaining(
                "Warning: CreateWorkOrder: refused o-new for village v-1: work order store full"),
            1);
  EXPECT_THAT(Broadcast(), IsEmpty());

  // Leaves 9999 orders, so the next Create brings the store back to its bound and the one after it
  // must succeed as a replacement in a full store.
  orders().Remove("filler-0");
  Create(Order({2}, "o-new"));
  Create(Order({2, 3}, "o-new"));  // Replacing needs no room.
  EXPECT_EQ(Report("o-new", 0, 2).zone_status(), v1::ZONE_COMPLETE);
}

TEST(WorkOrdersConcurrencyTest, ConcurrentReportsAddUp) {
  TestBridge bridge;
  // Totals of 1,000,000 are far above the 240 blocks each zone receives, so no zone completes and
  // the test is about lost updates alone.
  v1::CreateWorkOrderRequest create;
  *create.mutable_order() = Order({1000000, 1000000});
  v1::CreateWorkOrderResponse created;
  ASSERT_TRUE(bridge.CreateWorkOrder(create, &created).ok());
  constexpr int kThreads = 6;
  constexpr int kReports = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bridge, t] {
      for (int i = 0; i < kReports; ++i) {
        v1::ReportProgressRequest request;
        request.set_order_id("o-1");
        // Even threads report to the first zone and odd ones to the second, so threads compete for
        // the same zone and also for the shared order count.
        request.set_zone_index(t % 2);
        request.set_blocks_placed(2);
        v1::ReportProgressResponse response;
        EXPECT_TRUE(bridge.ReportConstructionProgress(request, &response).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const store::WorkOrder stored = *bridge.components().workOrderStore().Get("o-1");
  // 6 threads with 40 reports of 2 blocks make 480 for the order; three threads per zone make 240
  // for each. A lost update would leave a smaller sum.
  EXPECT_EQ(stored.PlacedBlocks, kThreads * kReports * 2);
  EXPECT_EQ(stored.Zones[0].PlacedBlocks, kThreads / 2 * kReports * 2);
  EXPECT_EQ(stored.Zones[1].PlacedBlocks, kThreads / 2 * kReports * 2);
}

}  // namespace
}  // namespace fernmarch
