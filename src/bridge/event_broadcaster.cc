#include "bridge/event_broadcaster.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <pthread.h>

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

// A completion queue deadline `period` from now.
gpr_timespec FromNow(std::chrono::milliseconds period) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_millis(period.count(), GPR_TIMESPAN));
}

}  // namespace

// One dispatch thread and its completion queue, with the streams whose calls
// it received. Schedule and EndStalled may be called from any thread; the
// rest runs on the dispatch thread (or before it starts).
class EventBroadcaster::Worker {
 public:
  Worker(EventBroadcaster& owner, std::unique_ptr<grpc::ServerCompletionQueue> cq)
      : owner_(owner), cq_(std::move(cq)) {}

  void Start() {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "event-dispatch");
      run();
    });
  }

  // After the server's shutdown: waits until the thread has let its last
  // stream go, shuts the queue down, lets the thread drain it and joins the
  // thread. Later calls do nothing.
  void Stop() {
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      // Every call has ended, but the thread may still have to take a done
      // notice or a failed request back, which can need the queue: wait for
      // the last stream to go first.
      if (thread_.joinable()) emptied_.wait(lock, [&] { return streams_.empty(); });
      stopping_ = true;
      cq_->Shutdown();
    }
    if (thread_.joinable()) {
      thread_.join();
    } else {
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) {
      }
    }
    // Streams unsubscribe as they go, which may call Schedule: not under mu_.
    std::unordered_map<Stream*, std::shared_ptr<Stream>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(streams_);
    }
  }

  grpc::ServerCompletionQueue* cq() { return cq_.get(); }

  // Hands a stream with events waiting to the thread; never blocks for long.
  void Schedule(std::weak_ptr<Stream> stream) {
    std::lock_guard lock(mu_);
    ready_.push_back(std::move(stream));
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
  const std::unique_ptr<grpc::ServerCompletionQueue> cq_;

  std::mutex mu_;
  // Guarded by mu_
  std::vector<std::weak_ptr<Stream>> ready_;
  bool wakePending_ = false;  // alarm_ is set and its firing not yet taken.
  bool stopping_ = false;     // cq_ is shut down.
  std::optional<std::chrono::milliseconds> stallTimeout_;
  grpc::Alarm alarm_;
  std::unordered_map<Stream*, std::shared_ptr<Stream>> streams_;
  std::condition_variable emptied_;  // streams_ has become empty.

  Operation<Worker, &Worker::onWake> wake_{*this};

  // The thread's own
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

  // Asks the server for the next event stream call.
  void Request() {
    context_.AsyncNotifyWhenDone(&doneOp_);
    util::HandOff(&doneOp_);
    util::HandOff(&callOp_);
    owner_.request_(&context_, &request_, &writer_, worker_.cq(), &callOp_);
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
  // The call arrived (or, without `ok`, never will: the server stops).
  void onCall(bool ok) {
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
  Operation<Stream, &Stream::onCall> callOp_{*this};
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
    batch_.swap(ready_);
    if (stallTimeout_.has_value() && !stallCheck_.has_value()) {
      stallCheck_ = stallTimeout_;
      nextStallCheck_ = std::chrono::steady_clock::now();
    }
  }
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
  for (std::unique_ptr<Worker>& worker : workers_) worker->Stop();
}

std::unique_ptr<EventBroadcaster::Subscription> EventBroadcaster::Subscribe(
    size_t capacity, std::unordered_set<std::string> eventTypes) {
  return events_.Subscribe(capacity, TypeFilter(std::move(eventTypes)));
}

void EventBroadcaster::AddCompletionQueues(grpc::ServerBuilder& builder) {
  for (int i = 0; i < kDispatchThreads; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this, builder.AddCompletionQueue()));
  }
}

void EventBroadcaster::ServeStreams(RequestStream request, AdmitStream admit,
                                    std::function<void()> onDone) {
  request_ = std::move(request);
  admit_ = std::move(admit);
  onDone_ = std::move(onDone);
  for (std::unique_ptr<Worker>& worker : workers_) worker->Start();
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
