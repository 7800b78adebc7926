#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "fernmarch.pb.h"

namespace fernmarch::bridge {

// Fans ecosystem events out to the open event streams. Each subscriber has a
// bounded first-in first-out queue of its own; a broadcast offers the event to
// every queue and never waits for a reader: an event that does not fit into a
// full queue is dropped for that subscriber only. All subscribers share one
// immutable copy of each event. Events broadcast before a subscription are
// never delivered to it.
//
// Owns the subscriber queues. Safe for concurrent use: broadcasts share the
// subscriber-list lock, subscribing and unsubscribing hold it exclusively, and
// a queue is closed only under the exclusive lock, so no broadcast ever offers
// to a closed queue.
class EventBroadcaster {
 private:
  class Queue;

 public:
  using EventPtr = std::shared_ptr<const v1::EcosystemEvent>;

  // The queue capacity used by event streams.
  static constexpr size_t kStreamCapacity = 64;

  enum class ReceiveStatus {
    kEvent,     // An event was taken from the queue.
    kClosed,    // The queue is closed and empty; nothing more will arrive.
    kTimedOut,  // The deadline passed with the queue open and empty.
  };
  struct Received {
    ReceiveStatus status;
    EventPtr event;  // Set only with kEvent.
  };

  // The receive side of one subscription and its unsubscribe action. Safe for
  // concurrent use. Must not outlive the broadcaster that created it.
  class Subscription {
   public:
    // Unsubscribes if that has not happened yet.
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The subscriber id: 0 for the broadcaster's first subscription, then one
    // more for each; never reused.
    uint64_t id() const { return id_; }

    // Takes the oldest queued event, waiting until one arrives, the queue is
    // closed, or `deadline` passes. A closed queue still hands out the events
    // it holds before it reports kClosed.
    Received Receive(std::chrono::steady_clock::time_point deadline);

    // Removes the subscription from the broadcaster and closes its queue. Only
    // the first call acts; later calls do nothing.
    void Unsubscribe();

    // Number of accepted events dropped because the queue was full.
    uint64_t Dropped() const;

   private:
    friend class EventBroadcaster;
    Subscription(EventBroadcaster* broadcaster, uint64_t id, std::shared_ptr<Queue> queue);

    // Constant after construction
    EventBroadcaster* const broadcaster_;
    const uint64_t id_;
    const std::shared_ptr<Queue> queue_;

    std::atomic<bool> unsubscribed_{false};
  };

  EventBroadcaster() = default;
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // Opens a subscription whose queue holds up to `capacity` undelivered events
  // (0 holds none: every event is dropped). With a non-empty `eventTypes`,
  // only events whose event_type is one of them (exact comparison) are queued;
  // the others never take room in the queue. Empty accepts every event.
  std::unique_ptr<Subscription> Subscribe(size_t capacity,
                                          std::unordered_set<std::string> eventTypes = {});

  // Offers the event to every subscriber without waiting for any of them. It
  // costs one short offer per subscriber, plus waking each reader that is
  // blocked in Receive on an empty queue.
  void Broadcast(v1::EcosystemEvent event);
  void Broadcast(EventPtr event);

  // Number of open subscriptions.
  size_t SubscriberCount() const;

 private:
  void unsubscribe(uint64_t id);

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<Queue>> clients_;
  uint64_t nextID_ = 0;
};

}  // namespace fernmarch::bridge
