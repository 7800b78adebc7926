#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>

#include "fernmarch.pb.h"
#include "util/broadcaster.h"

namespace fernmarch::bridge {

// Fans ecosystem events out to the open event streams, over the shared
// bounded fan-out (util::Broadcaster): each subscriber has a bounded queue of
// its own, a broadcast never waits for a reader, and an event that does not
// fit into a full queue is dropped for that subscriber only. All subscribers
// share one immutable copy of each event. Events broadcast before a
// subscription are never delivered to it.
//
// Owns the subscriber queues. Safe for concurrent use (see util::Broadcaster).
class EventBroadcaster {
 public:
  using Events = util::Broadcaster<v1::EcosystemEvent>;
  using EventPtr = Events::MessagePtr;
  using Subscription = Events::Subscription;
  using Received = Events::Received;
  using ReceiveStatus = Events::ReceiveStatus;

  // The queue capacity used by event streams.
  static constexpr size_t kStreamCapacity = 64;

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
  // blocked in Receive on an empty queue. A null event is ignored.
  void Broadcast(v1::EcosystemEvent event) { events_.Publish(std::move(event)); }
  void Broadcast(EventPtr event) { events_.Publish(std::move(event)); }

  // Closes every subscription, present and later, for shutdown: each queue
  // hands out what it holds, then reports kClosed.
  void CloseAll() { events_.CloseAll(); }

  // Number of open subscriptions.
  size_t SubscriberCount() const { return events_.SubscriberCount(); }

 private:
  Events events_;
};

}  // namespace fernmarch::bridge
