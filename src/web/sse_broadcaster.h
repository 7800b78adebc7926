#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/entity_store.h"
#include "util/broadcaster.h"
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
// Safe for concurrent use. The fan-out is the shared util::Broadcaster, whose
// subscriber-list lock is held only for list changes and the non-blocking
// offers; runMu_ guards the task's stop flag and its count.
class SSEBroadcaster {
 public:
  using Fanout = util::Broadcaster<std::string>;
  using Message = Fanout::MessagePtr;
  using Subscription = Fanout::Subscription;
  static constexpr size_t kQueueCapacity = 8;
  static constexpr std::chrono::seconds kInterval{2};

  explicit SSEBroadcaster(util::Logger& logger);
  SSEBroadcaster(const SSEBroadcaster&) = delete;
  SSEBroadcaster& operator=(const SSEBroadcaster&) = delete;

  // Opens a stream queue. `wake` is called on the broadcasting thread when a
  // message lands in the empty queue (and not again until TryReceive has
  // found it empty); it must only schedule the reader, never block, and must
  // not call into the broadcaster. The subscription unsubscribes when it is
  // destroyed and must not outlive the broadcaster.
  std::unique_ptr<Subscription> Subscribe(std::function<void()> wake);

  // Offers `message` to every queue without waiting.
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
  // Constant after construction.
  util::Logger& logger_;

  Fanout fanout_;

  mutable std::mutex runMu_;
  std::condition_variable runChanged_;
  bool stopping_ = false;        // Guarded by runMu_.
  uint64_t snapshotsBuilt_ = 0;  // Guarded by runMu_.
};

}  // namespace fernmarch::web
