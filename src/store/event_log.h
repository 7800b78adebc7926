#pragma once

#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "store/event.h"

namespace fernmarch::store {

// Keeps the newest events in a ring of fixed capacity; once full, each push
// overwrites the oldest. The slots are allocated once at construction and the
// ring never grows or shrinks.
//
// Safe for concurrent use; reads hand out copies.
class EventLog {
 public:
  static constexpr size_t kDefaultCapacity = 1000;

  // A log of `capacity` slots; a capacity of 0 is taken as 1.
  explicit EventLog(size_t capacity = kDefaultCapacity);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Records `event`, overwriting the oldest one when the log is full.
  void Push(Event event);

  // Copies of the newest min(Count(), n) events, newest first.
  std::vector<Event> Recent(size_t n) const;

  // Number of events held, 0 to Capacity().
  size_t Count() const;

  // The fixed number of slots.
  size_t Capacity() const { return capacity_; }

  // Drops every event; the next push starts the ring afresh.
  void Clear();

 private:
  // Constant after construction
  const size_t capacity_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::vector<Event> events_;  // capacity_ slots.
  size_t head_ = 0;            // Slot the next Push writes.
  size_t count_ = 0;           // Slots holding an event.
};

}  // namespace fernmarch::store
