#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/entity_store.h"
#include "util/logger.h"
#include "util/status.h"

namespace fernmarch::web {

// The live feed: every two seconds, while at least one stream is open, one
// snapshot of all entities is built, encoded once and offered to every open
// stream. Each stream has a queue of at most kQueueCapacity messages; a
// message that does not fit is dropped for that stream only, so a client that
// stops reading costs at most its queued messages and never holds up the
// broadcaster or the other streams.
//
// Owns the subscriber queues. Safe for concurrent use. mu_ guards the
// subscriber list and is held only for list changes and the non-blocking
// offers (each queue's own lock is taken inside it, and a queue's wake
// function is called there: it must only schedule work, never wait).
class SSEBroadcaster {
 public:
  using Message = std::shared_ptr<const std::string>;
  static constexpr size_t kQueueCapacity = 8;
  static constexpr std::chrono::seconds kInterval{2};

  // One open stream's queue. Closed by Unsubscribe (and by destruction).
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The oldest queued message, or nullopt when the queue is empty.
    std::optional<Message> TryPop();
    // Number of queued messages.
    size_t Size() const;
    // Removes the queue from the broadcaster and closes it; only the first
    // call acts.
    void Unsubscribe();

   private:
    friend class SSEBroadcaster;
    Subscription(SSEBroadcaster* owner, std::function<void()> wake);
    // Queues `message` unless full or closed; returns true when it was queued.
    bool offer(const Message& message);

    // Constant after construction.
    SSEBroadcaster* const owner_;
    const std::function<void()> wake_;

    mutable std::mutex mu_;
    std::deque<Message> queue_;  // Guarded by mu_.
    bool closed_ = false;        // Guarded by mu_.
  };

  explicit SSEBroadcaster(util::Logger& logger);
  ~SSEBroadcaster();
  SSEBroadcaster(const SSEBroadcaster&) = delete;
  SSEBroadcaster& operator=(const SSEBroadcaster&) = delete;

  // Opens a stream queue, appended after the existing ones. `wake` is called
  // (from the broadcasting thread, under mu_) each time a message is queued;
  // it must only schedule the reader and never block.
  std::shared_ptr<Subscription> Subscribe(std::function<void()> wake);

  // Offers `message` to every queue in subscription order without waiting.
  void Broadcast(Message message);

  size_t SubscriberCount() const;

  // The snapshot message for `entities`: a compact JSON array of
  // {"uuid","species_id","x","y","z","vs_code","sim_state"} objects. Fails on
  // a number JSON cannot carry.
  static util::StatusOr<std::string> EncodeSnapshot(const std::vector<store::EcoEntity>& entities);

  // The broadcaster task: every kInterval counted from its start, unless
  // nobody listens, takes the entity list, encodes it and broadcasts it.
  // Returns when Stop is called.
  void Run(const store::EntityStore& entityStore);
  // Makes Run return; safe to call before Run starts or more than once.
  void Stop();

  // Number of snapshots built so far (for tests and benchmarks).
  uint64_t SnapshotsBuilt() const;

 private:
  void unsubscribe(Subscription* subscription);

  // Constant after construction.
  util::Logger& logger_;

  mutable std::mutex mu_;
  std::vector<Subscription*> subscribers_;  // Guarded by mu_, subscription order.

  mutable std::mutex runMu_;
  std::condition_variable runChanged_;
  bool stopping_ = false;        // Guarded by runMu_.
  uint64_t snapshotsBuilt_ = 0;  // Guarded by runMu_.
};

}  // namespace fernmarch::web
