/*
 * Checks that a broadcast event reaches the bounded queue of each subscription whose filter admits
 * it, and that a full queue costs its own subscriber events but nobody else. The tests build
 * events with makeEvent, push them through Broadcast, and read them back with drain, which never
 * waits, or with Receive and a far deadline where blocking or closing is the point. Sequence
 * numbers in world_time reveal loss and reordering, and Dropped() accounts for the rest. The
 * concurrency tests at the end share plain vectors between threads and read them only after
 * joining.
 */
#include "bridge/event_broadcaster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernmarch::bridge::EventBroadcaster;
using fernmarch::v1::EcosystemEvent;
using ReceiveStatus = EventBroadcaster::ReceiveStatus;
using Subscription = EventBroadcaster::Subscription;
using ::testing::ElementsAre;

// Tests that care about order pass a running number as worldTime, so a lost or swapped event shows
// up as a wrong value. Tests that look at types alone leave it at zero.
EcosystemEvent makeEvent(const std::string& type, double worldTime = 0) {
  EcosystemEvent event;
  event.set_event_type(type);
  event.set_world_time(worldTime);
  return event;
}

// Takes whatever the queue holds right now, without waiting.
std::vector<EventBroadcaster::EventPtr> drain(Subscription& subscription) {
  std::vector<EventBroadcaster::EventPtr> events;
  for (;;) {
    // A deadline of time_point::min() has already passed, so Receive either hands over a queued
    // event or returns at once. The loop stops on kTimedOut and kClosed alike, which lets drain
    // work on open and unsubscribed queues.
    EventBroadcaster::Received received =
        subscription.Receive(std::chrono::steady_clock::time_point::min());
    if (received.status != ReceiveStatus::kMessage) return events;
    events.push_back(std::move(received.message));
  }
}

// Keeps order and repeats, so comparing the result also checks the order of delivery.
std::vector<std::string> typesOf(const std::vector<EventBroadcaster::EventPtr>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event->event_type());
  return types;
}

TEST(EventBroadcasterTest, SubscriberIdsCountFromZeroAndAreNeverReused) {
  EventBroadcaster broadcaster;
  auto first = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);
  auto second = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);
  EXPECT_EQ(first->id(), 0u);
  EXPECT_EQ(second->id(), 1u);
  EXPECT_EQ(broadcaster.SubscriberCount(), 2u);

  // The two ways of leaving are used side by side: an explicit call that keeps the handle alive,
  // and destruction of the handle.
  first->Unsubscribe();
  second.reset();  // Dropping a subscription unsubscribes it.
  EXPECT_EQ(broadcaster.SubscriberCount(), 0u);

  auto third = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);
  // Ids 0 and 1 are both free by now, yet the next one is 2. An id derived from the current
  // subscriber count would give 0 here.
  EXPECT_EQ(third->id(), 2u);
}

TEST(EventBroadcasterTest, StalledSubscriberLosesOnlyItsOwnEventsBeyondCapacity) {
  EventBroadcaster broadcaster;
  auto reader = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);
  auto stalled = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);

  std::vector<double> readerTimes;
  // The reader empties its queue after each broadcast, so it holds at most one event at a time.
  // The stalled subscription gets the same 100 events and takes none out.
  for (int i = 0; i < 100; ++i) {
    broadcaster.Broadcast(makeEvent("death", i));
    for (const auto& event : drain(*reader)) readerTimes.push_back(event->world_time());
  }

  ASSERT_EQ(readerTimes.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(readerTimes[i], i);
  EXPECT_EQ(reader->Dropped(), 0u);

  // The stalled subscriber resumes: the 64 oldest events, then nothing.
  const auto kept = drain(*stalled);
  ASSERT_EQ(kept.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(kept[i]->world_time(), i);
  // 100 broadcasts less the 64 kept leaves 36. The kept events are numbers 0 to 63, so a full
  // queue turns the newcomer away and does not evict its oldest entry.
  EXPECT_EQ(stalled->Dropped(), 36u);

  // Once it has made room, new events reach it again.
  broadcaster.Broadcast(makeEvent("death", 100));
  EXPECT_EQ(drain(*stalled).size(), 1u);
}

TEST(EventBroadcasterTest, EverySubscriberGetsTheSameEventObject) {
  EventBroadcaster broadcaster;
  auto a = broadcaster.Subscribe(4);
  auto b = broadcaster.Subscribe(4);
  broadcaster.Broadcast(makeEvent("kill", 7));
  const auto fromA = drain(*a);
  const auto fromB = drain(*b);
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(fromB.size(), 1u);
  // Compares addresses, not contents: a separate copy per subscriber would carry the same fields
  // and pass a comparison of values.
  EXPECT_EQ(fromA[0].get(), fromB[0].get());
  EXPECT_EQ(fromA[0]->world_time(), 7);
}

TEST(EventBroadcasterTest, FilterPassesOnlyItsTypes) {
  struct Case {
    const char* name;
    std::unordered_set<std::string> filter;
    std::vector<std::string> want;
  };
  // "Death" differs from "death" in case alone and must not pass a filter for "death". The
  // repeated "death" shows that a filter lets through each matching event, not just the first.
  const std::vector<std::string> kBroadcast = {"spawn", "death", "construction_started",
                                               "Death", "kill",  "death"};
  const Case kCases[] = {
      {"death only", {"death"}, {"death", "death"}},
      {"duplicates merged", {"death", "kill", "death"}, {"death", "kill", "death"}},
      {"empty passes all", {}, kBroadcast},
      {"unknown type", {"migration"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new broadcaster per case keeps one case's queue and subscribers out of the next.
    EventBroadcaster broadcaster;
    auto subscription = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity, c.filter);
    for (const std::string& type : kBroadcast) broadcaster.Broadcast(makeEvent(type));
    EXPECT_EQ(typesOf(drain(*subscription)), c.want);
  }
}

TEST(EventBroadcasterTest, FilteredOutEventsTakeNoRoom) {
  EventBroadcaster broadcaster;
  auto subscription = broadcaster.Subscribe(2, {"death"});
  for (int i = 0; i < 10; ++i) broadcaster.Broadcast(makeEvent("spawn"));
  broadcaster.Broadcast(makeEvent("death", 1));
  broadcaster.Broadcast(makeEvent("death", 2));
  broadcaster.Broadcast(makeEvent("death", 3));
  EXPECT_THAT(typesOf(drain(*subscription)), ElementsAre("death", "death"));
  // Events 1 and 2 fill the two places and event 3 is dropped. Were the filter applied after the
  // capacity check, the ten "spawn" events would have taken the room or raised this count.
  EXPECT_EQ(subscription->Dropped(), 1u);
}

TEST(EventBroadcasterTest, UnsubscribedQueueDeliversWhatItHeldThenReportsClosed) {
  EventBroadcaster broadcaster;
  auto leaving = broadcaster.Subscribe(8);
  auto staying = broadcaster.Subscribe(8);
  broadcaster.Broadcast(makeEvent("death", 1));

  leaving->Unsubscribe();
  leaving->Unsubscribe();  // Only the first call acts.
  EXPECT_EQ(broadcaster.SubscriberCount(), 1u);
  // Sent after the departure, so it reaches the staying queue and not the leaving one: 2 events
  // there, 1 here.
  broadcaster.Broadcast(makeEvent("death", 2));

  // With an hour to go, a queue that failed to report its closing would hang the test and could
  // not be mistaken for an ordinary time-out.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EventBroadcaster::Received received = leaving->Receive(far);
  ASSERT_EQ(received.status, ReceiveStatus::kMessage);
  EXPECT_EQ(received.message->world_time(), 1);
  EXPECT_EQ(leaving->Receive(far).status, ReceiveStatus::kClosed);
  // Closed is a lasting state, not a signal that is used up by the first Receive that sees it.
  EXPECT_EQ(leaving->Receive(far).status, ReceiveStatus::kClosed);
  EXPECT_EQ(drain(*staying).size(), 2u);
}

TEST(EventBroadcasterTest, ReceiveTimesOutOnAnOpenEmptyQueue) {
  EventBroadcaster broadcaster;
  auto subscription = broadcaster.Subscribe(8);
  const EventBroadcaster::Received received =
      subscription->Receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  EXPECT_EQ(received.status, ReceiveStatus::kTimedOut);
  EXPECT_EQ(received.message, nullptr);
}

TEST(EventBroadcasterTest, ZeroCapacityDropsEverythingAndNothingBreaksWithoutSubscribers) {
  EventBroadcaster broadcaster;
  broadcaster.Broadcast(makeEvent("death"));  // Nobody listening.
  broadcaster.Broadcast(EventBroadcaster::EventPtr());
  auto subscription = broadcaster.Subscribe(0);
  broadcaster.Broadcast(makeEvent("death"));
  EXPECT_TRUE(drain(*subscription).empty());
  // Counts the last broadcast alone. The two made before Subscribe, one of them a null pointer, do
  // not belong to this subscriber.
  EXPECT_EQ(subscription->Dropped(), 1u);
}

TEST(EventBroadcasterConcurrencyTest, BlockedReaderWakesForAnEventAndForClose) {
  EventBroadcaster broadcaster;
  auto subscription = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);

  std::vector<ReceiveStatus> statuses;
  std::thread reader([&] {
    // The statuses vector needs no lock, since the main thread does not touch it until the reader
    // has been joined.
    statuses.push_back(subscription->Receive(far).status);
    statuses.push_back(subscription->Receive(far).status);
  });
  broadcaster.Broadcast(makeEvent("death"));
  subscription->Unsubscribe();
  reader.join();
  // Whether the reader was still waiting or already had the event when the
  // queue closed, it gets the event first and then the close.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], ReceiveStatus::kMessage);
  EXPECT_EQ(statuses[1], ReceiveStatus::kClosed);
}

// Producers broadcast while readers consume, one subscriber never reads and
// other subscriptions come and go. Every reader sees each producer's events in
// order, and what a reader did not receive it counts as dropped.
TEST(EventBroadcasterConcurrencyTest, ProducersReadersAndChurn) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  constexpr int kReaders = 3;
  EventBroadcaster broadcaster;

  std::vector<std::unique_ptr<Subscription>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(broadcaster.Subscribe(EventBroadcaster::kStreamCapacity));
  }
  auto stalled = broadcaster.Subscribe(EventBroadcaster::kStreamCapacity);

  // Each reader thread writes its own slot of these vectors, which are sized before the threads
  // start and never grow, so no lock is needed.
  std::vector<int> received(kReaders, 0);
  std::vector<int> outOfOrder(kReaders, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Starting at -1 makes a producer's first event, number 0, count as in order.
      std::vector<double> last(kProducers, -1);
      const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
      for (;;) {
        EventBroadcaster::Received got = readers[r]->Receive(far);
        if (got.status != ReceiveStatus::kMessage) return;
        // Each producer numbers its events from 0, so order can be judged only per producer, and
        // data_json carries which one it was.
        const int producer = std::stoi(got.message->data_json());
        // A gap is fine, since 5 followed by 9 means events were dropped; a repeat or a step back
        // is not.
        if (got.message->world_time() <= last[producer]) ++outOfOrder[r];
        last[producer] = got.message->world_time();
        ++received[r];
      }
    });
  }

  std::atomic<bool> producing{true};
  std::thread churn([&] {
    while (producing.load()) {
      auto passing = broadcaster.Subscribe(4, {"death"});
      (void)passing->Receive(std::chrono::steady_clock::now());
    }
  });

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&broadcaster, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EcosystemEvent event = makeEvent("death", i);
        event.set_data_json(std::to_string(p));
        broadcaster.Broadcast(std::move(event));
      }
    });
  }
  // Producers must finish before the readers unsubscribe. An event broadcast after that would be
  // neither received nor counted as dropped, and the totals below would fall short of 12000.
  for (std::thread& producer : producers) producer.join();
  producing.store(false);
  churn.join();
  for (auto& reader : readers) reader->Unsubscribe();  // Readers drain, then see closed.
  for (std::thread& thread : threads) thread.join();

  constexpr int kTotal = kProducers * kPerProducer;
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(outOfOrder[r], 0);
    EXPECT_EQ(received[r] + static_cast<int>(readers[r]->Dropped()), kTotal);
  }
  EXPECT_EQ(drain(*stalled).size(), EventBroadcaster::kStreamCapacity);
  // 12000 broadcasts less the 64 that fitted, so 11936.
  EXPECT_EQ(stalled->Dropped(), static_cast<uint64_t>(kTotal) - EventBroadcaster::kStreamCapacity);
  // The reader handles still exist but were unsubscribed, and the churn thread's subscriptions are
  // destroyed, which leaves the stalled one.
  EXPECT_EQ(broadcaster.SubscriberCount(), 1u);
}

}  // namespace
