#include "bridge/event_broadcaster.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/handoff.h"

namespace fernmarch::bridge {
namespace {

// A client gives up at its own deadline, which the server's copy of it
// trails by the request's transit: a cancel that arrives this close to the
// server's deadline is the deadline's.
constexpr auto kDeadlineSlack = std::chrono::seconds(1);

// The status a stream ends with once its client has gone.
grpc::Status ClientGoneStatus(const grpc::ServerContext& context) {
  if (context.deadline() <= std::chrono::system_clock::now() + kDeadlineSlack) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
}

EventBroadcaster::Events::Filter TypeFilter(std::unordered_set<std::string> eventTypes) {
  if (eventTypes.empty()) return {};
  return [types = std::move(eventTypes)](const v1::EcosystemEvent& event) {
    return types.contains(event.event_type());
  };
}

// What a completion queue hands back as a tag: the operation that completed.
class Completion {
 public:
  virtual void Complete(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// A completion that calls `Method` of `Owner`.
template <typename Owner, void (Owner::*Method)(bool)>
class Operation final : public Completion {
 public:
  explicit Operation(Owner& owner) : owner_(owner) {}
  void Complete(bool ok) override { (owner_.*Method)(ok); }

 private:
  Owner& owner_;
};

// A completion queue without a poller: waiting on it never does network
// work for other calls. The network work of its own calls is done by the
// thread that starts an operation (a write goes out at once) and by the
// polling thread (a write that had to wait for room, a cancel).
std::unique_ptr<grpc::CompletionQueue> NonPollingQueue() {
  grpc_completion_queue_attributes attributes{GRPC_CQ_CURRENT_VERSION, GRPC_CQ_NEXT,
                                              GRPC_CQ_NON_POLLING, nullptr};
  return std::make_unique<grpc::CompletionQueue>(grpc_completion_queue_create(
      grpc_completion_queue_factory_lookup(&attributes), &attributes, nullptr));
}

// Takes every completion left on a shut down queue.
void Drain(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// One dispatch thread per cpu this process may run on, within bounds.
int DispatchThreads() {
  cpu_set_t cpus;
  const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  return std::clamp(count, EventBroadcaster::kMinDispatchThreads,
                    EventBroadcaster::kMaxDispatchThreads);
}

// A completion queue deadline `period` from now.
gpr_timespec FromNow(std::chrono::milliseconds period) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_millis(period.count(), GPR_TIMESPAN));
}

}  // namespace

// One dispatch thread and its completion queue (without a poller), with the
// streams whose calls it asked for. RequestCall, Schedule, Arrived,
// EndStalled and the stop steps may be called from any thread; the rest runs
// on the dispatch thread (or before it starts).
class EventBroadcaster::Worker {
 public:
  explicit Worker(EventBroadcaster& owner) : owner_(owner), cq_(NonPollingQueue()) {}

  void Start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "event-dispatch");
      run();
    });
  }

  // After the server's shutdown, while the arrivals are still taken: waits
  // until the thread has let its last stream go. Every call has ended, but
  // the thread may still have to take a done notice or a failed request
  // back, which can need the queue.
  void WaitUntilEmpty() {
    std::unique_lock lock(mu_);
    if (thread_.joinable()) emptied_.wait(lock, [&] { return streams_.empty(); });
  }

  // After WaitUntilEmpty: shuts the queue down, lets the thread drain it and
  // joins the thread. Later calls do nothing.
  void Stop() {
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      cq_->Shutdown();
    }
    if (thread_.joinable()) {
      thread_.join();
    } else {
      Drain(*cq_);
    }
    // Streams unsubscribe as they go, which may call Schedule: not under mu_.
    std::unordered_map<Stream*, std::shared_ptr<Stream>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(streams_);
    }
  }

  grpc::CompletionQueue* cq() { return cq_.get(); }

  // Hands a stream with events waiting to the thread; never blocks for long.
  void Schedule(std::weak_ptr<Stream> stream) {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(stream));
    wakeLocked();
  }

  // The call `stream` asked for has arrived (or, without `ok`, never will);
  // from the polling thread. The stream takes it on this thread.
  void Arrived(Stream* stream, bool ok) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    arrived_.emplace_back(it->second, ok);
    wakeLocked();
  }

  void EndStalled(std::chrono::milliseconds stallTimeout) {
    std::lock_guard lock(mu_);
    if (stallTimeout_.has_value()) return;
    stallTimeout_ = stallTimeout;
    wakeLocked();
  }

  // A new stream of this thread that asks the server for the next call;
  // from any thread.
  void RequestCall();

  // Drops the stream (its call is over); it goes with its last reference,
  // which must not be dropped with mu_ held.
  void Forget(Stream* stream) {
    std::shared_ptr<Stream> last;
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    last = std::move(it->second);
    streams_.erase(it);
    if (streams_.empty()) emptied_.notify_all();
  }

 private:
  // Wakes the thread unless a wake-up is pending or the queue is shut down.
  // An alarm is reused only once the thread has taken its last firing.
  void wakeLocked() {
    if (wakePending_ || stopping_) return;
    wakePending_ = true;
    util::HandOff(&wake_);
    alarm_.Set(cq_.get(), gpr_time_0(GPR_CLOCK_MONOTONIC), &wake_);
  }

  void onWake(bool ok);
  void run();

  EventBroadcaster& owner_;
  const std::unique_ptr<grpc::CompletionQueue> cq_;

  std::mutex mu_;
  // Guarded by mu_
  std::vector<std::weak_ptr<Stream>> ready_;
  std::vector<std::pair<std::shared_ptr<Stream>, bool>> arrived_;
  bool wakePending_ = false;  // alarm_ is set and its firing not yet taken.
  bool stopping_ = false;     // cq_ is shut down.
  std::optional<std::chrono::milliseconds> stallTimeout_;
  grpc::Alarm alarm_;
  std::unordered_map<Stream*, std::shared_ptr<Stream>> streams_;
  std::condition_variable emptied_;  // streams_ has become empty.

  Operation<Worker, &Worker::onWake> wake_{*this};

  // The thread's own
  std::vector<std::pair<std::shared_ptr<Stream>, bool>> arrivals_;
  std::vector<std::weak_ptr<Stream>> batch_;
  std::optional<std::chrono::milliseconds> stallCheck_;
  std::chrono::steady_clock::time_point nextStallCheck_;

  std::thread thread_;
};

// One event stream call, from the request for it until its call is over: a
// chain of writes fed by its subscription. The chain is started by the
// dispatch thread when an event lands in the empty queue (the subscription's
// wake-up hook) and goes on from each finished write until the queue is
// empty, so at most one write is ever in flight.
//
// Owned by its worker's stream table, and by whoever holds a reference
// meanwhile. Touched only by its dispatch thread (or before it starts), so
// its state needs no lock.
class EventBroadcaster::Stream final : public std::enable_shared_from_this<Stream> {
 public:
  Stream(EventBroadcaster& owner, Worker& worker) : owner_(owner), worker_(worker) {}

  // Asks the server for the next event stream call, to be announced on the
  // polled queue; the call's own operations report to the worker's.
  void Request() {
    context_.AsyncNotifyWhenDone(&doneOp_);
    util::HandOff(&doneOp_);
    util::HandOff(&arrivalOp_);
    owner_.request_(&context_, &request_, &writer_, worker_.cq(), owner_.arrivals_.get(),
                    &arrivalOp_);
  }

  // The call arrived (or, without `ok`, never will: the server stops); on
  // the dispatch thread.
  void OnCall(bool ok) {
    if (!ok) {
      // No call, so no done notice either.
      worker_.Forget(this);
      return;
    }
    owner_.requestCall();
    if (std::optional<grpc::Status> refusal = owner_.admit_(request_)) {
      finish(*refusal);
      return;
    }
    admitted_ = true;
    subscription_ = owner_.events_.Subscribe(
        kStreamCapacity,
        TypeFilter(std::unordered_set<std::string>(request_.event_types().begin(),
                                                   request_.event_types().end())),
        [weak = weak_from_this(), &worker = worker_] { worker.Schedule(weak); });
    // A subscription made after CloseAll starts closed.
    Pump();
  }

  // Starts the next write unless one is in flight or the stream is ending;
  // ends the stream once the client has gone or the queue is closed.
  void Pump() {
    if (writing_ || finishing_) return;
    if (done_) {
      finish(ClientGoneStatus(context_));
      return;
    }
    Received received = subscription_->TryReceive();
    switch (received.status) {
      case ReceiveStatus::kTimedOut:
        // Empty: the hook hands the stream back with the next event.
        return;
      case ReceiveStatus::kClosed:
        finish(grpc::Status::OK);
        return;
      case ReceiveStatus::kMessage:
        break;
    }
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    inFlight_ = std::move(received.message);
    owner_.writesInFlight_.fetch_add(1, std::memory_order_relaxed);
    util::HandOff(&writeOp_);
    writer_.Write(*inFlight_, &writeOp_);
  }

  // Cancels the call when its write has waited at least `timeout`.
  void CancelIfStalled(std::chrono::steady_clock::time_point now,
                       std::chrono::milliseconds timeout) {
    if (!writing_ || finishing_ || stallCancelled_ || now - writeStarted_ < timeout) return;
    stallCancelled_ = true;
    context_.TryCancel();
  }

 private:
  // On the polling thread: passes the arrival to the dispatch thread.
  void onArrival(bool ok) { worker_.Arrived(this, ok); }

  void onWrite(bool ok) {
    writing_ = false;
    inFlight_.reset();
    owner_.writesInFlight_.fetch_sub(1, std::memory_order_relaxed);
    if (!ok) {
      // Only the done notice tells whether the client has gone; it follows.
      writeFailed_ = true;
      if (done_) finish(ClientGoneStatus(context_));
      return;
    }
    Pump();
  }

  // The call is over: finished, cancelled, past its deadline or its
  // connection gone.
  void onDone(bool) {
    done_ = true;
    if (finishing_) {
      release();
      return;
    }
    // A write in flight fails and ends the stream when it returns.
    if (writing_) return;
    finish(writeFailed_ && !context_.IsCancelled()
               ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send event: stream closed")
               : ClientGoneStatus(context_));
  }

  void onFinish(bool) {
    finished_ = true;
    release();
  }

  // Unsubscribes and finishes the call with `status`.
  void finish(const grpc::Status& status) {
    finishing_ = true;
    if (subscription_ != nullptr) subscription_->Unsubscribe();
    util::HandOff(&finishOp_);
    writer_.Finish(status, &finishOp_);
  }

  // Once the call has been finished and reported done: frees the stream.
  void release() {
    if (!finished_ || !done_ || writing_) return;
    if (admitted_) owner_.onDone_();
    worker_.Forget(this);  // `this` may be gone from here on.
  }

  // Constant after construction
  EventBroadcaster& owner_;
  Worker& worker_;

  grpc::ServerContext context_;
  v1::EventStreamRequest request_;
  StreamWriter writer_{&context_};
  Operation<Stream, &Stream::onArrival> arrivalOp_{*this};
  Operation<Stream, &Stream::onWrite> writeOp_{*this};
  Operation<Stream, &Stream::onDone> doneOp_{*this};
  Operation<Stream, &Stream::onFinish> finishOp_{*this};

  std::unique_ptr<Subscription> subscription_;  // Set once admitted.
  EventPtr inFlight_;                           // The event being written.
  std::chrono::steady_clock::time_point writeStarted_;
  bool admitted_ = false;        // The call arrived and was admitted.
  bool writing_ = false;         // A write is in flight.
  bool writeFailed_ = false;     // A write came back failed.
  bool finishing_ = false;       // Finish has been called.
  bool finished_ = false;        // Finish has come back.
  bool done_ = false;            // The done notice has come.
  bool stallCancelled_ = false;  // CancelIfStalled cancelled the call.
};

void EventBroadcaster::Worker::RequestCall() {
  auto stream = std::make_shared<Stream>(owner_, *this);
  Stream* raw = stream.get();
  std::lock_guard lock(mu_);
  // After the queue's shutdown nothing may be asked of it.
  if (stopping_) return;
  streams_.emplace(raw, std::move(stream));
  raw->Request();
}

void EventBroadcaster::Worker::onWake(bool) {
  {
    std::lock_guard lock(mu_);
    wakePending_ = false;
    arrivals_.swap(arrived_);
    batch_.swap(ready_);
    if (stallTimeout_.has_value() && !stallCheck_.has_value()) {
      stallCheck_ = stallTimeout_;
      nextStallCheck_ = std::chrono::steady_clock::now();
    }
  }
  for (auto& [stream, ok] : arrivals_) stream->OnCall(ok);
  // The last references may go here, which must not be with mu_ held.
  arrivals_.clear();
  for (std::weak_ptr<Stream>& weak : batch_) {
    if (std::shared_ptr<Stream> stream = weak.lock()) stream->Pump();
  }
  batch_.clear();
}

void EventBroadcaster::Worker::run() {
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    grpc::CompletionQueue::NextStatus status;
    if (stallCheck_.has_value()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextStallCheck_) {
        // Often enough that no stream outlives the timeout by more than a
        // tenth.
        nextStallCheck_ = now + std::max(std::chrono::milliseconds(10), *stallCheck_ / 10);
        std::vector<std::shared_ptr<Stream>> open;
        {
          std::lock_guard lock(mu_);
          open.reserve(streams_.size());
          for (const auto& [raw, stream] : streams_) open.push_back(stream);
        }
        for (const std::shared_ptr<Stream>& stream : open) {
          stream->CancelIfStalled(now, *stallCheck_);
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          nextStallCheck_ - std::chrono::steady_clock::now());
      status = cq_->AsyncNext(&tag, &ok, FromNow(std::max(wait, std::chrono::milliseconds(0))));
    } else {
      status =
          cq_->Next(&tag, &ok) ? grpc::CompletionQueue::GOT_EVENT : grpc::CompletionQueue::SHUTDOWN;
    }
    if (status == grpc::CompletionQueue::SHUTDOWN) return;
    if (status == grpc::CompletionQueue::GOT_EVENT) {
      util::TakeOver(tag);
      static_cast<Completion*>(tag)->Complete(ok);
    }
  }
}

EventBroadcaster::EventBroadcaster() = default;

EventBroadcaster::~EventBroadcaster() { StopServing(); }

void EventBroadcaster::StopServing() {
  if (arrivals_ == nullptr) return;
  // The last failed requests come back through the polling thread.
  for (std::unique_ptr<Worker>& worker : workers_) worker->WaitUntilEmpty();
  // No call is asked for any more.
  if (!pollerStopped_.exchange(true)) {
    arrivals_->Shutdown();
    if (poller_.joinable()) {
      poller_.join();
    } else {
      Drain(*arrivals_);
    }
  }
  for (std::unique_ptr<Worker>& worker : workers_) worker->Stop();
}

void EventBroadcaster::poll() {
  void* tag = nullptr;
  bool ok = false;
  while (arrivals_->Next(&tag, &ok)) {
    util::TakeOver(tag);
    static_cast<Completion*>(tag)->Complete(ok);
  }
}

std::unique_ptr<EventBroadcaster::Subscription> EventBroadcaster::Subscribe(
    size_t capacity, std::unordered_set<std::string> eventTypes) {
  return events_.Subscribe(capacity, TypeFilter(std::move(eventTypes)));
}

void EventBroadcaster::AddCompletionQueues(grpc::ServerBuilder& builder) {
  arrivals_ = builder.AddCompletionQueue();
  const int threads = DispatchThreads();
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>(*this));
}

void EventBroadcaster::ServeStreams(RequestStream request, AdmitStream admit,
                                    std::function<void()> onDone) {
  request_ = std::move(request);
  admit_ = std::move(admit);
  onDone_ = std::move(onDone);
  for (std::unique_ptr<Worker>& worker : workers_) worker->Start();
  poller_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "grpc-poll");
    poll();
  });
  requestCall();
}

void EventBroadcaster::requestCall() {
  // One call asked for at a time, of each thread in turn: the server hands
  // a call to the first queue it finds with a request, so this deals the
  // streams out evenly.
  const size_t turn = nextWorker_.fetch_add(1, std::memory_order_relaxed);
  workers_[turn % workers_.size()]->RequestCall();
}

void EventBroadcaster::EndStalledStreams(std::chrono::milliseconds stallTimeout) {
  for (std::unique_ptr<Worker>& worker : workers_) worker->EndStalled(stallTimeout);
}

}  // namespace fernmarch::bridge
