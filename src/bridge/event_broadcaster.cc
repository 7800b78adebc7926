#include "bridge/event_broadcaster.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace fernmarch::bridge {

// A bounded FIFO of shared events with a type filter. Offers never wait for
// the reader: the queue's mutex is only ever held for a few steps, never
// while anyone blocks.
class EventBroadcaster::Queue {
 public:
  Queue(size_t capacity, std::unordered_set<std::string> eventTypes)
      : capacity_(capacity), eventTypes_(std::move(eventTypes)), slots_(capacity) {}

  // Queues the event if it passes the filter and there is room; otherwise
  // drops it.
  void Offer(const EventPtr& event) {
    if (!eventTypes_.empty() && !eventTypes_.contains(event->event_type())) return;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (size_ == capacity_) {
        ++dropped_;
        return;
      }
      slots_[(head_ + size_) % capacity_] = event;
      ++size_;
      // One wake-up per wait is enough: a woken reader takes everything queued
      // before it waits again, so further offers need not pay for a wake-up.
      wake = waiters_ > 0 && !wakePending_;
      if (wake) wakePending_ = true;
    }
    if (wake) ready_.notify_one();
  }

  Received Receive(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    while (size_ == 0 && !closed_) {
      ++waiters_;
      const std::cv_status status = ready_.wait_until(lock, deadline);
      --waiters_;
      wakePending_ = false;
      if (status == std::cv_status::timeout && size_ == 0 && !closed_) {
        return {ReceiveStatus::kTimedOut, nullptr};
      }
    }
    if (size_ == 0) return {ReceiveStatus::kClosed, nullptr};
    EventPtr event = std::move(slots_[head_]);
    head_ = (head_ + 1) % capacity_;
    --size_;
    // Offers skip the wake-up while one is pending, so pass it on to another
    // waiting reader of this queue if events are left.
    if (size_ > 0 && waiters_ > 0) ready_.notify_one();
    return {ReceiveStatus::kEvent, std::move(event)};
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  uint64_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  // Constant after construction
  const size_t capacity_;
  const std::unordered_set<std::string> eventTypes_;  // Empty accepts every type.

  mutable std::mutex mu_;
  std::condition_variable ready_;
  // Guarded by mu_
  std::vector<EventPtr> slots_;  // Ring of capacity_ slots.
  size_t head_ = 0;              // Slot of the oldest event.
  size_t size_ = 0;              // Queued events.
  bool closed_ = false;
  uint64_t dropped_ = 0;
  int waiters_ = 0;           // Readers blocked in Receive.
  bool wakePending_ = false;  // A wake-up was sent and not yet taken.
};

EventBroadcaster::Subscription::Subscription(EventBroadcaster* broadcaster, uint64_t id,
                                             std::shared_ptr<Queue> queue)
    : broadcaster_(broadcaster), id_(id), queue_(std::move(queue)) {}

EventBroadcaster::Subscription::~Subscription() { Unsubscribe(); }

EventBroadcaster::Received EventBroadcaster::Subscription::Receive(
    std::chrono::steady_clock::time_point deadline) {
  return queue_->Receive(deadline);
}

void EventBroadcaster::Subscription::Unsubscribe() {
  if (unsubscribed_.exchange(true)) return;
  broadcaster_->unsubscribe(id_);
}

uint64_t EventBroadcaster::Subscription::Dropped() const { return queue_->Dropped(); }

std::unique_ptr<EventBroadcaster::Subscription> EventBroadcaster::Subscribe(
    size_t capacity, std::unordered_set<std::string> eventTypes) {
  auto queue = std::make_shared<Queue>(capacity, std::move(eventTypes));
  uint64_t id;
  {
    std::unique_lock lock(mu_);
    id = nextID_++;
    clients_.emplace(id, queue);
  }
  return std::unique_ptr<Subscription>(new Subscription(this, id, std::move(queue)));
}

void EventBroadcaster::unsubscribe(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  it->second->Close();
  clients_.erase(it);
}

void EventBroadcaster::Broadcast(v1::EcosystemEvent event) {
  Broadcast(std::make_shared<const v1::EcosystemEvent>(std::move(event)));
}

void EventBroadcaster::Broadcast(EventPtr event) {
  if (event == nullptr) return;
  std::shared_lock lock(mu_);
  for (const auto& [id, queue] : clients_) queue->Offer(event);
}

size_t EventBroadcaster::SubscriberCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

}  // namespace fernmarch::bridge
