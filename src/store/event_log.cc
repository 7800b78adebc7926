/*
 * Keeps recent events in a ring: head_ is the next slot to write, and the count_ slots behind it
 * hold the events. Push evicts from the old end until the new text fits, then writes at head_, and
 * Recent walks backwards from there. bytes_ follows each change, so the budget check needs no
 * rescan.
 */
#include "store/event_log.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace fernmarch::store {

EventLog::EventLog(size_t capacity, size_t maxBytes)
    : capacity_(std::max<size_t>(capacity, 1)), maxBytes_(maxBytes), events_(capacity_) {}

size_t EventLog::SizeOf(const Event& event) {
  return event.Type.size() + event.DataJSON.size() + event.UUID.size() + event.SpeciesID.size();
}

void EventLog::Push(Event event) {
  if (SizeOf(event) > maxBytes_) event.DataJSON.clear();
  const size_t size = SizeOf(event);
  Event dropped;  // Freed after the lock is released.
  std::unique_lock lock(mu_);
  // The oldest events make way while the new one would not fit.
  while (count_ > 0 && bytes_ + size > maxBytes_) {
    // The oldest event lies count_ slots behind head_; adding capacity_ first keeps the unsigned
    // difference from wrapping. With 4 slots, head_ 1 and count_ 3 it is (1 + 4 - 3) % 4 = 2.
    Event& oldest = events_[(head_ + capacity_ - count_) % capacity_];
    bytes_ -= SizeOf(oldest);
    dropped = std::move(oldest);
    oldest = Event{};
    --count_;
  }
  // In a full ring head_ is also the oldest slot, so its bytes leave the total before it is
  // overwritten.
  if (count_ == capacity_) bytes_ -= SizeOf(events_[head_]);
  dropped = std::move(events_[head_]);
  events_[head_] = std::move(event);
  bytes_ += size;
  head_ = (head_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
}

size_t EventLog::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

std::vector<Event> EventLog::Recent(size_t n) const {
  std::shared_lock lock(mu_);
  const size_t take = std::min(count_, n);
  std::vector<Event> out;
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    out.push_back(events_[(head_ + capacity_ - i - 1) % capacity_]);
  }
  return out;
}

size_t EventLog::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

void EventLog::Clear() {
  std::unique_lock lock(mu_);
  for (Event& slot : events_) slot = Event{};
  head_ = 0;
  count_ = 0;
  bytes_ = 0;
}

}  // namespace fernmarch::store
