// Broadcast throughput of the event broadcaster with 100 subscribers, some of
// which never read. items_per_second is the number of events broadcast per
// second by one producer.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/event_broadcaster.h"

namespace {

using fernmarch::bridge::EventBroadcaster;

// Args: subscribers that read, subscribers that never read.
void BM_Broadcast(benchmark::State& state) {
  const auto readers = static_cast<int>(state.range(0));
  const auto stalled = static_cast<int>(state.range(1));
  EventBroadcaster broadcaster;

  // Held until the function returns but never passed to Receive, so these subscriptions stay open
  // and unread throughout the timed loop.
  std::vector<std::unique_ptr<EventBroadcaster::Subscription>> stalledSubs;
  for (int i = 0; i < stalled; ++i) {
    stalledSubs.push_back(broadcaster.Subscribe(EventBroadcaster::kStreamCapacity));
  }
  std::vector<std::unique_ptr<EventBroadcaster::Subscription>> readerSubs;
  for (int i = 0; i < readers; ++i) {
    readerSubs.push_back(broadcaster.Subscribe(EventBroadcaster::kStreamCapacity));
  }
  std::vector<std::thread> threads;
  for (auto& subscription : readerSubs) {
    // The raw pointer stays valid because readerSubs owns the subscription and outlives the join
    // below.
    threads.emplace_back([sub = subscription.get()] {
      // One deadline serves the whole loop, which ends at the first status other than kMessage.
      const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
      while (sub->Receive(far).status == EventBroadcaster::ReceiveStatus::kMessage) {
      }
    });
  }

  // Built once outside the timed loop, so filling in the fields isn't measured.
  fernmarch::v1::EcosystemEvent event;
  event.set_event_type("death");
  event.set_world_time(1234.5);
  event.set_data_json(R"({"cause":"old_age"})");
  event.set_entity_uuid("0b6f3c1e-3f7a-4c55-9d8e-2a1b5c6d7e8f");
  event.set_species_id("game:fox");
  for (auto _ : state) {
    broadcaster.Broadcast(event);
  }
  state.SetItemsProcessed(state.iterations());

  // Must come before the joins: a reader waiting in Receive could otherwise hold its join until
  // the hour's deadline.
  for (auto& subscription : readerSubs) subscription->Unsubscribe();
  for (std::thread& thread : threads) thread.join();

  double readerDrops = 0;
  for (auto& subscription : readerSubs) readerDrops += static_cast<double>(subscription->Dropped());
  // Drops per event and reader, stalled subscribers excluded: 4,500 drops over 90 readers and
  // 1,000 events give 0.05. Without readers the division would be 0/0.
  state.counters["reader_drop_share"] =
      readers == 0
          ? 0
          : readerDrops / (static_cast<double>(readers) * static_cast<double>(state.iterations()));
}

// Real time makes the rate count wall-clock time, including any the producer spends blocked.
BENCHMARK(BM_Broadcast)
    ->ArgNames({"readers", "stalled"})
    ->Args({90, 10})
    ->Args({0, 100})
    ->Args({0, 0})
    ->UseRealTime();

}  // namespace
