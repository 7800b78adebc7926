#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
// Event streams (OpenStream) hold no thread of their own: each is a gRPC
// callback reactor over a subscription. A broadcast only queues the event and,
// for a stream whose queue was empty, hands the stream to a small fixed pool
// of dispatch threads; a dispatch thread starts the write, and each finished
// write starts the next one from the queue, until the queue is empty again. A
// stream has at most one write in flight, so one that stops reading costs its
// queue and never a thread.
//
// Owns the subscriber queues, the dispatch pool and the open streams (each
// stream frees itself once gRPC reports its call done). Safe for concurrent
// use (see util::Broadcaster). Lock order: a stream's lock, then the fan-out's
// locks, then the pool's; the pool never calls into a stream with its own lock
// held, and no lock is held while calling into gRPC.
class EventBroadcaster {
 public:
  using Events = util::Broadcaster<v1::EcosystemEvent>;
  using EventPtr = Events::MessagePtr;
  using Subscription = Events::Subscription;
  using Received = Events::Received;
  using ReceiveStatus = Events::ReceiveStatus;
  using StreamReactor = grpc::ServerWriteReactor<v1::EcosystemEvent>;

  // The queue capacity used by event streams.
  static constexpr size_t kStreamCapacity = 64;
  // Dispatch threads, whatever the number of streams.
  static constexpr int kDispatchThreads = 2;

  EventBroadcaster();
  // Every stream's call must have ended (the gRPC server has shut down).
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // Opens a subscription whose queue holds up to `capacity` undelivered events
  // (0 holds none: every event is dropped). With a non-empty `eventTypes`,
  // only events whose event_type is one of them (exact comparison) are queued;
  // the others never take room in the queue. Empty accepts every event.
  std::unique_ptr<Subscription> Subscribe(size_t capacity,
                                          std::unordered_set<std::string> eventTypes = {});

  // Serves one event stream on the call `context`: subscribes with
  // kStreamCapacity and `eventTypes` (as Subscribe), then sends every queued
  // event in order. The stream ends with
  //   - the call context's error (CANCELLED or DEADLINE_EXCEEDED) once the
  //     client has gone (cancel, deadline, closed connection);
  //   - OK once its queue is closed (CloseAll);
  //   - UNAVAILABLE when a send fails while the call is still live.
  // Returns the reactor to hand to gRPC. `onDone` runs once, when gRPC
  // reports the call done, after the subscription has been removed.
  StreamReactor* OpenStream(grpc::CallbackServerContext* context,
                            std::unordered_set<std::string> eventTypes,
                            std::function<void()> onDone);

  // Offers the event to every subscriber without waiting for any of them. It
  // costs one short offer per subscriber, plus, for each subscriber whose
  // queue was empty, waking its reader (a blocked Receive) or handing its
  // stream to the dispatch pool. A null event is ignored.
  void Broadcast(v1::EcosystemEvent event) { events_.Publish(std::move(event)); }
  void Broadcast(EventPtr event) { events_.Publish(std::move(event)); }

  // Closes every subscription, present and later, for shutdown: each queue
  // hands out what it holds, then reports kClosed (a stream then ends OK).
  void CloseAll() { events_.CloseAll(); }

  // For a graceful stop, which waits for every open stream: from now on, and
  // for good, a stream whose write has waited longer than `stallTimeout` for
  // its client to read is cancelled, so a reader that stopped reading never
  // holds the stop for longer than that. Streams whose clients read go on
  // until their clients end them.
  void EndStalledStreams(std::chrono::milliseconds stallTimeout);

  // Number of open subscriptions.
  size_t SubscriberCount() const { return events_.SubscriberCount(); }

  // Number of streams with a write started and not yet returned (a stream
  // whose client stopped reading keeps one).
  size_t WritesInFlight() const { return dispatcher_.WritesInFlight(); }

 private:
  class Stream;

  // Starts the writes of streams handed to it (Schedule) on its threads, and
  // after EndStalledStreams looks for stalled streams now and then.
  class Dispatcher {
   public:
    explicit Dispatcher(int threads);
    // Joins the threads.
    ~Dispatcher();

    // Queues the stream for a dispatch thread; never blocks for long.
    void Schedule(std::weak_ptr<Stream> stream);
    // The open streams, for the stall check.
    void Register(Stream* stream, std::weak_ptr<Stream> weak);
    void Unregister(Stream* stream);
    void EndStalled(std::chrono::milliseconds stallTimeout);
    // Counts the writes of all streams.
    void WriteStarted() { writesInFlight_.fetch_add(1, std::memory_order_relaxed); }
    void WriteReturned() { writesInFlight_.fetch_sub(1, std::memory_order_relaxed); }
    size_t WritesInFlight() const { return writesInFlight_.load(std::memory_order_relaxed); }

   private:
    void run();
    // Cancels the streams whose write has waited longer than the timeout.
    void cancelStalled(std::chrono::milliseconds stallTimeout);

    std::mutex mu_;
    std::condition_variable ready_;
    // Guarded by mu_
    std::deque<std::weak_ptr<Stream>> queued_;
    std::unordered_map<Stream*, std::weak_ptr<Stream>> streams_;
    std::optional<std::chrono::milliseconds> stallTimeout_;
    std::chrono::steady_clock::time_point nextStallCheck_;
    int idle_ = 0;              // Threads waiting for work.
    bool wakePending_ = false;  // A wake-up was sent and not yet taken.
    bool stopping_ = false;

    std::atomic<size_t> writesInFlight_{0};

    // Constant after construction
    std::vector<std::thread> threads_;
  };

  Events events_;
  // Destroyed before events_: its threads must be gone before the queues.
  Dispatcher dispatcher_;
};

}  // namespace fernmarch::bridge
