#pragma once

#include <grpcpp/completion_queue.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
// Event streams hold no thread of their own: they are served with gRPC's
// asynchronous API by a small fixed pool of dispatch threads
// (AddCompletionQueues, ServeStreams). Each stream belongs to one dispatch
// thread, which takes its call, starts its writes and takes their
// completions. A broadcast only queues the event and, for a stream whose
// queue was empty, hands the stream to its dispatch thread (one wake-up of
// the thread for all streams handed to it meanwhile); the thread starts the
// write, and each finished write starts the next one from the queue, until
// the queue is empty again. A stream has at most one write in flight, so one
// that stops reading costs its queue and never a thread.
//
// Each dispatch thread waits on a completion queue without a poller of its
// own, so it only ever does its own streams' work. The server's network
// reads (every call's, unary ones included: a server with both kinds of
// method leaves all polling to its asynchronous queues) are done by one
// polling thread, which waits on the queue calls are announced on and passes
// each new call to its dispatch thread. However busy the fan-out, a unary
// call thus never waits for a dispatch thread. (More polling threads only
// hand the polling to and fro: measured, each one added made both the
// fan-out and unary calls slower.)
//
// Calls are dealt out to the dispatch threads in turn (one call is asked for
// at a time, for the next thread), so each serves about as many streams.
//
// Owns the subscriber queues, the polling thread, the dispatch threads,
// their completion queues and the open streams. Safe for concurrent use (see
// util::Broadcaster). A stream's state is only ever touched by its dispatch
// thread (and, before its call arrives, by the thread that asks for it; the
// polling thread only passes the arrival on). Each dispatch thread's lock
// guards its hand-over lists and its table of streams; it is taken after the
// fan-out's locks, held for a few steps only (also while asking for a call
// or waking the thread through its completion queue, neither of which calls
// back), and never held while a stream's write or finish is started.
class EventBroadcaster {
 public:
  using Events = util::Broadcaster<v1::EcosystemEvent>;
  using EventPtr = Events::MessagePtr;
  using Subscription = Events::Subscription;
  using Received = Events::Received;
  using ReceiveStatus = Events::ReceiveStatus;
  using StreamWriter = grpc::ServerAsyncWriter<v1::EcosystemEvent>;

  // Asks the server for the next event stream call, to be announced on
  // `arrivals` with `tag`, its own operations reporting to `callQueue` (the
  // service's RequestEventStream).
  using RequestStream = std::function<void(
      grpc::ServerContext* context, v1::EventStreamRequest* request, StreamWriter* writer,
      grpc::CompletionQueue* callQueue, grpc::ServerCompletionQueue* arrivals, void* tag)>;
  // Decides on a call that arrived: no status serves the stream, a status
  // refuses it with that status. Runs on a dispatch thread; must be quick.
  using AdmitStream = std::function<std::optional<grpc::Status>(const v1::EventStreamRequest&)>;

  // The queue capacity used by event streams.
  static constexpr size_t kStreamCapacity = 64;
  // Dispatch threads, whatever the number of streams: one per cpu this
  // process may run on, within these bounds.
  static constexpr int kMinDispatchThreads = 2;
  static constexpr int kMaxDispatchThreads = 8;

  EventBroadcaster();
  // StopServing, if that has not happened yet.
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  // Opens a subscription whose queue holds up to `capacity` undelivered events
  // (0 holds none: every event is dropped). With a non-empty `eventTypes`,
  // only events whose event_type is one of them (exact comparison) are queued;
  // the others never take room in the queue. Empty accepts every event.
  std::unique_ptr<Subscription> Subscribe(size_t capacity,
                                          std::unordered_set<std::string> eventTypes = {});

  // Before the server is built: adds the queue calls are announced on to
  // `builder`, and makes the dispatch threads' queues. At most once.
  void AddCompletionQueues(grpc::ServerBuilder& builder);

  // Once the server built with AddCompletionQueues has started: starts the
  // polling thread and the dispatch threads, which serve event stream calls
  // from then on. Until then, and after StopServing, no thread of the server
  // reads its connections, for unary calls either: a server with synchronous
  // methods beside these has no other poller, so call this right after the
  // server has started.
  //
  // Each call is first put to `admit`; an admitted stream subscribes with
  // kStreamCapacity and the request's event types (as Subscribe), then sends
  // every queued event in order. It ends with
  //   - the call's error (CANCELLED, or DEADLINE_EXCEEDED near its deadline)
  //     once the client has gone (cancel, deadline, closed connection);
  //   - OK once its queue is closed (CloseAll);
  //   - UNAVAILABLE when a send fails while the call is still live.
  // `onDone` runs once per admitted stream, on its dispatch thread, when its
  // call is over, after its subscription has been removed. At most once.
  void ServeStreams(RequestStream request, AdmitStream admit, std::function<void()> onDone);

  // Once the server's Shutdown has returned (every stream's call has ended)
  // and before the server is destroyed, which the threads' last steps still
  // use: waits until every stream has been let go (its last notices taken
  // from its queues), then shuts the completion queues down, lets the
  // threads drain them and joins the threads. Later calls do nothing.
  void StopServing();

  // Offers the event to every subscriber without waiting for any of them. It
  // costs one short offer per subscriber, plus, for each subscriber whose
  // queue was empty, waking its reader (a blocked Receive) or handing its
  // stream to its dispatch thread. A null event is ignored.
  void Broadcast(v1::EcosystemEvent event) { events_.Publish(std::move(event)); }
  void Broadcast(EventPtr event) { events_.Publish(std::move(event)); }

  // Closes every subscription, present and later, for shutdown: each queue
  // hands out what it holds, then reports kClosed (a stream then ends OK).
  void CloseAll() { events_.CloseAll(); }

  // For a graceful stop, which waits for every open stream: from now on, and
  // for good, a stream whose write has waited longer than `stallTimeout` for
  // its client to read is cancelled, so a reader that stopped reading never
  // holds the stop for longer than that (plus a tenth, the checks' period).
  // Streams whose clients read go on until their clients end them.
  void EndStalledStreams(std::chrono::milliseconds stallTimeout);

  // Number of open subscriptions.
  size_t SubscriberCount() const { return events_.SubscriberCount(); }

  // Number of streams with a write started and not yet returned (a stream
  // whose client stopped reading keeps one).
  size_t WritesInFlight() const { return writesInFlight_.load(std::memory_order_relaxed); }

 private:
  class Stream;
  class Worker;
  friend class Stream;
  friend class Worker;

  // Asks the next dispatch thread in turn for the next call.
  void requestCall();
  // The polling thread: passes each arrival to its stream's dispatch thread.
  void poll();

  Events events_;
  std::atomic<size_t> writesInFlight_{0};
  std::atomic<size_t> nextWorker_{0};
  // Set by ServeStreams, constant afterwards; read by the dispatch threads
  // only.
  RequestStream request_;
  AdmitStream admit_;
  std::function<void()> onDone_;
  // The queue calls are announced on, set by AddCompletionQueues, and the
  // thread that polls it, started by ServeStreams and joined by the first
  // StopServing (pollerStopped_).
  std::unique_ptr<grpc::ServerCompletionQueue> arrivals_;
  std::atomic<bool> pollerStopped_{false};
  std::thread poller_;
  // One per dispatch thread, set by AddCompletionQueues; destroyed before
  // events_ (their streams' subscriptions and threads must be gone first).
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace fernmarch::bridge
