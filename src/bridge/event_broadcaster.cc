#include "bridge/event_broadcaster.h"

#include <algorithm>
#include <utility>

#include "util/handoff.h"

namespace fernmarch::bridge {
namespace {

// A client gives up at its own deadline, which the server's copy of it
// trails by the request's transit: a cancel that arrives this close to the
// server's deadline is the deadline's.
constexpr auto kDeadlineSlack = std::chrono::seconds(1);

// The status a stream ends with once its client has gone.
grpc::Status ClientGoneStatus(const grpc::CallbackServerContext& context) {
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

// Streams a dispatch thread takes from the queue at a time.
constexpr size_t kDispatchBatch = 32;

}  // namespace

// One event stream: a chain of writes fed by its subscription. The chain is
// started by a dispatch thread when an event lands in the empty queue (the
// subscription's wake-up hook) and goes on from each finished write until
// the queue is empty, so at most one write is ever in flight.
//
// Owned by itself from Start until gRPC reports the call done (OnDone), and
// by whoever holds a reference meanwhile. mu_ guards the state below it;
// gRPC is never called with mu_ held (a reaction may run on the calling
// thread).
class EventBroadcaster::Stream final : public StreamReactor,
                                       public std::enable_shared_from_this<Stream> {
 public:
  Stream(grpc::CallbackServerContext* context, Dispatcher& dispatcher, std::function<void()> onDone)
      : context_(context), dispatcher_(dispatcher), onDone_(std::move(onDone)) {}

  // Subscribes and takes ownership of itself; the first events may arrive
  // before this returns.
  void Start(Events& events, Events::Filter filter) {
    std::weak_ptr<Stream> weak = weak_from_this();
    dispatcher_.Register(this, weak);
    std::lock_guard lock(mu_);
    self_ = shared_from_this();
    subscription_ = events.Subscribe(
        kStreamCapacity, std::move(filter),
        [weak = std::move(weak), &dispatcher = dispatcher_] { dispatcher.Schedule(weak); });
  }

  // Starts the next write unless one is in flight or the stream is ending;
  // ends the stream once the client has gone or the queue is closed.
  void Pump() {
    std::unique_lock lock(mu_);
    if (writing_ || finishing_) return;
    if (cancelled_) {
      finishLocked(lock, ClientGoneStatus(*context_));
      return;
    }
    Received received = subscription_->TryReceive();
    switch (received.status) {
      case ReceiveStatus::kTimedOut:
        // Empty: the hook hands the stream back with the next event.
        return;
      case ReceiveStatus::kClosed:
        finishLocked(lock, grpc::Status::OK);
        return;
      case ReceiveStatus::kMessage:
        break;
    }
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    // Whichever lets go last, this call (once the event is serialised) or
    // OnWriteDone, frees the event.
    const EventPtr event = std::move(received.message);
    inFlight_ = event;
    lock.unlock();
    dispatcher_.WriteStarted();
    util::HandOff(this);
    StartWrite(event.get());
  }

  void OnWriteDone(bool ok) override {
    util::TakeOver(this);
    dispatcher_.WriteReturned();
    {
      std::unique_lock lock(mu_);
      writing_ = false;
      inFlight_.reset();
      if (!ok) {
        finishLocked(lock, cancelled_ || context_->IsCancelled()
                               ? ClientGoneStatus(*context_)
                               : grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                              "failed to send event: stream closed"));
        return;
      }
    }
    Pump();
  }

  void OnCancel() override {
    util::TakeOver(this);
    std::unique_lock lock(mu_);
    cancelled_ = true;
    // A write in flight fails and ends the stream when it returns.
    if (writing_ || finishing_) return;
    finishLocked(lock, ClientGoneStatus(*context_));
  }

  void OnDone() override {
    util::TakeOver(this);
    std::shared_ptr<Stream> self;
    {
      std::lock_guard lock(mu_);
      self = std::move(self_);
    }
    subscription_->Unsubscribe();
    dispatcher_.Unregister(this);
    onDone_();
    // `self` may be the last reference: this stream goes with it.
  }

  // Cancels the call when its write has waited at least `timeout`.
  void CancelIfStalled(std::chrono::steady_clock::time_point now,
                       std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mu_);
      if (!writing_ || finishing_ || stallCancelled_ || now - writeStarted_ < timeout) return;
      stallCancelled_ = true;
    }
    util::HandOff(this);
    context_->TryCancel();
  }

 private:
  // Unsubscribes and finishes the call with `status`; releases `lock` first.
  void finishLocked(std::unique_lock<std::mutex>& lock, const grpc::Status& status) {
    finishing_ = true;
    lock.unlock();
    subscription_->Unsubscribe();
    util::HandOff(this);
    Finish(status);
  }

  // Constant after construction
  grpc::CallbackServerContext* const context_;
  Dispatcher& dispatcher_;
  const std::function<void()> onDone_;

  std::mutex mu_;
  // Guarded by mu_; subscription_ is set in Start and constant afterwards.
  std::unique_ptr<Subscription> subscription_;
  std::shared_ptr<Stream> self_;  // Set from Start until OnDone.
  EventPtr inFlight_;             // The event being written, alive until its write returns.
  std::chrono::steady_clock::time_point writeStarted_;
  bool writing_ = false;         // A write is in flight.
  bool finishing_ = false;       // Finish has been called (or is about to be).
  bool cancelled_ = false;       // OnCancel has run.
  bool stallCancelled_ = false;  // CancelIfStalled cancelled the call.
};

EventBroadcaster::EventBroadcaster() : dispatcher_(kDispatchThreads) {}

EventBroadcaster::~EventBroadcaster() = default;

std::unique_ptr<EventBroadcaster::Subscription> EventBroadcaster::Subscribe(
    size_t capacity, std::unordered_set<std::string> eventTypes) {
  return events_.Subscribe(capacity, TypeFilter(std::move(eventTypes)));
}

EventBroadcaster::StreamReactor* EventBroadcaster::OpenStream(
    grpc::CallbackServerContext* context, std::unordered_set<std::string> eventTypes,
    std::function<void()> onDone) {
  auto stream = std::make_shared<Stream>(context, dispatcher_, std::move(onDone));
  stream->Start(events_, TypeFilter(std::move(eventTypes)));
  util::HandOff(stream.get());
  return stream.get();
}

void EventBroadcaster::EndStalledStreams(std::chrono::milliseconds stallTimeout) {
  dispatcher_.EndStalled(stallTimeout);
}

// ---- Dispatcher ------------------------------------------------------------------

EventBroadcaster::Dispatcher::Dispatcher(int threads) {
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

EventBroadcaster::Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void EventBroadcaster::Dispatcher::Schedule(std::weak_ptr<Stream> stream) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(stream));
    // One wake-up at a time: a woken thread passes it on if work is left.
    wake = idle_ > 0 && !wakePending_;
    if (wake) wakePending_ = true;
  }
  if (wake) ready_.notify_one();
}

void EventBroadcaster::Dispatcher::Register(Stream* stream, std::weak_ptr<Stream> weak) {
  std::lock_guard lock(mu_);
  streams_.emplace(stream, std::move(weak));
}

void EventBroadcaster::Dispatcher::Unregister(Stream* stream) {
  std::lock_guard lock(mu_);
  streams_.erase(stream);
}

void EventBroadcaster::Dispatcher::EndStalled(std::chrono::milliseconds stallTimeout) {
  {
    std::lock_guard lock(mu_);
    if (stallTimeout_.has_value()) return;
    stallTimeout_ = stallTimeout;
    nextStallCheck_ = std::chrono::steady_clock::now();
  }
  ready_.notify_all();
}

void EventBroadcaster::Dispatcher::run() {
  std::vector<std::weak_ptr<Stream>> batch;
  batch.reserve(kDispatchBatch);
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (stallTimeout_.has_value() && std::chrono::steady_clock::now() >= nextStallCheck_) {
      const std::chrono::milliseconds timeout = *stallTimeout_;
      // Often enough that no stream outlives the timeout by more than a tenth.
      nextStallCheck_ =
          std::chrono::steady_clock::now() + std::max(std::chrono::milliseconds(10), timeout / 10);
      lock.unlock();
      cancelStalled(timeout);
      lock.lock();
      continue;
    }
    if (queued_.empty()) {
      ++idle_;
      if (stallTimeout_.has_value()) {
        ready_.wait_until(lock, nextStallCheck_);
      } else {
        ready_.wait(lock);
      }
      --idle_;
      wakePending_ = false;
      continue;
    }
    while (!queued_.empty() && batch.size() < kDispatchBatch) {
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    const bool passOn = !queued_.empty() && idle_ > 0 && !wakePending_;
    if (passOn) wakePending_ = true;
    lock.unlock();
    if (passOn) ready_.notify_one();
    for (std::weak_ptr<Stream>& weak : batch) {
      if (std::shared_ptr<Stream> stream = weak.lock()) stream->Pump();
    }
    batch.clear();
    lock.lock();
  }
}

void EventBroadcaster::Dispatcher::cancelStalled(std::chrono::milliseconds stallTimeout) {
  std::vector<std::weak_ptr<Stream>> open;
  {
    std::lock_guard lock(mu_);
    open.reserve(streams_.size());
    for (const auto& [stream, weak] : streams_) open.push_back(weak);
  }
  const auto now = std::chrono::steady_clock::now();
  for (const std::weak_ptr<Stream>& weak : open) {
    if (std::shared_ptr<Stream> stream = weak.lock()) stream->CancelIfStalled(now, stallTimeout);
  }
}

}  // namespace fernmarch::bridge
