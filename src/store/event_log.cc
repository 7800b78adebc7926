#include "store/event_log.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace fernmarch::store {

EventLog::EventLog(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), events_(capacity_) {}

void EventLog::Push(Event event) {
  std::unique_lock lock(mu_);
  events_[head_] = std::move(event);
  head_ = (head_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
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
}

}  // namespace fernmarch::store
