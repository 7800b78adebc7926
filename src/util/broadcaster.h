#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fernmarch::util {

// Fans messages of type T out to subscribers. Each subscriber has a bounded
// first-in first-out queue of its own, with the capacity chosen when it
// subscribes, and an optional filter. A publish offers the message to every
// queue and never waits for a reader: a message that a subscriber's filter
// refuses never takes room in its queue, and a message that does not fit into
// a full queue is dropped for that subscriber only. All subscribers share one
// immutable copy of each message. Messages published before a subscription
// are never delivered to it.
//
// Owns the subscriber queues. Safe for concurrent use: publishes share the
// subscriber-list lock, subscribing, unsubscribing and CloseAll hold it
// exclusively, and a queue is closed only under the exclusive lock, so no
// publish ever offers to a closed queue. Filters and wake-up hooks run on the
// publishing (or closing) thread, with the subscriber-list lock held; they
// must be quick and must not call into the broadcaster.
template <typename T>
class Broadcaster {
 private:
  class Queue;

 public:
  using MessagePtr = std::shared_ptr<const T>;
  // True for the messages a subscriber wants. An empty function accepts all.
  using Filter = std::function<bool(const T&)>;
  // Called when a message lands in the subscriber's empty queue and when the
  // queue is closed. A reader woken by it takes messages until TryReceive
  // reports the queue empty; the hook is not called again before that.
  using WakeHook = std::function<void()>;

  enum class ReceiveStatus {
    kMessage,   // A message was taken from the queue.
    kClosed,    // The queue is closed and empty; nothing more will arrive.
    kTimedOut,  // The deadline passed with the queue open and empty.
  };
  struct Received {
    ReceiveStatus status;
    MessagePtr message;  // Set only with kMessage.
  };

  // The receive side of one subscription and its unsubscribe action. Safe for
  // concurrent use. Must not outlive the broadcaster that created it.
  class Subscription {
   public:
    // Unsubscribes if that has not happened yet.
    ~Subscription() { Unsubscribe(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The subscriber id: 0 for the broadcaster's first subscription, then one
    // more for each; never reused.
    uint64_t id() const { return id_; }

    // Takes the oldest queued message, waiting until one arrives, the queue is
    // closed, or `deadline` passes. A closed queue still hands out the
    // messages it holds before it reports kClosed.
    Received Receive(std::chrono::steady_clock::time_point deadline) {
      return queue_->Receive(deadline);
    }

    // Receive without waiting: kTimedOut means the queue is open and empty.
    Received TryReceive() { return queue_->Receive(std::chrono::steady_clock::time_point::min()); }

    // Removes the subscription from the broadcaster and closes its queue. Only
    // the first call acts; later calls do nothing.
    void Unsubscribe() {
      if (unsubscribed_.exchange(true)) return;
      broadcaster_->unsubscribe(id_);
    }

    // Number of accepted messages dropped because the queue was full.
    uint64_t Dropped() const { return queue_->Dropped(); }

   private:
    friend class Broadcaster;
    Subscription(Broadcaster* broadcaster, uint64_t id, std::shared_ptr<Queue> queue)
        : broadcaster_(broadcaster), id_(id), queue_(std::move(queue)) {}

    // Constant after construction
    Broadcaster* const broadcaster_;
    const uint64_t id_;
    const std::shared_ptr<Queue> queue_;

    std::atomic<bool> unsubscribed_{false};
  };

  Broadcaster() = default;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Opens a subscription whose queue holds up to `capacity` undelivered
  // messages (0 holds none: every message is dropped). Only messages that
  // `filter` accepts are queued. After CloseAll the subscription starts
  // closed: it receives nothing and reports kClosed.
  std::unique_ptr<Subscription> Subscribe(size_t capacity, Filter filter = {},
                                          WakeHook onWake = {}) {
    auto queue = std::make_shared<Queue>(capacity, std::move(filter), std::move(onWake));
    uint64_t id;
    {
      std::unique_lock lock(mu_);
      id = nextID_++;
      if (closed_) {
        queue->Close();
      } else {
        clients_.emplace(id, queue);
      }
    }
    return std::unique_ptr<Subscription>(new Subscription(this, id, std::move(queue)));
  }

  // Offers the message to every subscriber without waiting for any of them.
  // It costs one filter call and one short offer per subscriber, plus waking
  // each reader that is blocked on an empty queue. A null pointer is ignored.
  void Publish(MessagePtr message) {
    if (message == nullptr) return;
    std::shared_lock lock(mu_);
    for (const auto& [id, queue] : clients_) queue->Offer(message);
  }
  void Publish(T message) { Publish(std::make_shared<const T>(std::move(message))); }

  // Closes every subscriber's queue (each still hands out what it holds, then
  // reports kClosed) and every later subscription; for shutdown. Lasting.
  void CloseAll() {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (const auto& [id, queue] : clients_) queue->Close();
    clients_.clear();
  }

  // Number of open subscriptions.
  size_t SubscriberCount() const {
    std::shared_lock lock(mu_);
    return clients_.size();
  }

 private:
  void unsubscribe(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    it->second->Close();
    clients_.erase(it);
  }

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::unordered_map<uint64_t, std::shared_ptr<Queue>> clients_;
  uint64_t nextID_ = 0;
  bool closed_ = false;
};

// A bounded FIFO of shared messages with a filter. Offers never wait for the
// reader: the queue's mutex is only ever held for a few steps, never while
// anyone blocks, and the filter and the wake-up hook run outside it.
template <typename T>
class Broadcaster<T>::Queue {
 public:
  Queue(size_t capacity, Filter filter, WakeHook onWake)
      : capacity_(capacity),
        filter_(std::move(filter)),
        onWake_(std::move(onWake)),
        slots_(capacity) {}

  // Queues the message if it passes the filter and there is room; otherwise
  // drops it.
  void Offer(const MessagePtr& message) {
    if (filter_ && !filter_(*message)) return;
    bool wake = false;
    bool hook = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (size_ == capacity_) {
        ++dropped_;
        return;
      }
      slots_[(head_ + size_) % capacity_] = message;
      ++size_;
      // One wake-up per wait is enough: a woken reader takes everything queued
      // before it waits again, so further offers need not pay for a wake-up.
      wake = waiters_ > 0 && !wakePending_;
      if (wake) wakePending_ = true;
      hook = onWake_ && !hookPending_;
      if (hook) hookPending_ = true;
    }
    if (wake) ready_.notify_one();
    if (hook) onWake_();
  }

  Received Receive(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    while (size_ == 0 && !closed_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        hookPending_ = false;  // The reader saw the queue empty: wake it again.
        return {ReceiveStatus::kTimedOut, nullptr};
      }
      ++waiters_;
      const std::cv_status status = ready_.wait_until(lock, deadline);
      --waiters_;
      wakePending_ = false;
      if (status == std::cv_status::timeout && size_ == 0 && !closed_) {
        hookPending_ = false;
        return {ReceiveStatus::kTimedOut, nullptr};
      }
    }
    if (size_ == 0) return {ReceiveStatus::kClosed, nullptr};
    MessagePtr message = std::move(slots_[head_]);
    head_ = (head_ + 1) % capacity_;
    --size_;
    // Offers skip the wake-up while one is pending, so pass it on to another
    // waiting reader of this queue if messages are left.
    if (size_ > 0 && waiters_ > 0) ready_.notify_one();
    return {ReceiveStatus::kMessage, std::move(message)};
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    ready_.notify_all();
    if (onWake_) onWake_();
  }

  uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  // Constant after construction
  const size_t capacity_;
  const Filter filter_;    // Empty accepts every message.
  const WakeHook onWake_;  // May be empty.

  mutable std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_
  std::vector<MessagePtr> slots_;  // Ring of capacity_ slots.
  size_t head_ = 0;                // Slot of the oldest message.
  size_t size_ = 0;                // Queued messages.
  bool closed_ = false;
  uint64_t dropped_ = 0;
  int waiters_ = 0;           // Readers blocked in Receive.
  bool wakePending_ = false;  // A condition-variable wake-up was sent and not yet taken.
  bool hookPending_ = false;  // The hook was called and the reader has not yet seen empty.
};

}  // namespace fernmarch::util
