#pragma once

#include <cstddef>
#include <shared_mutex>
#include <vector>

#include "store/event.h"

namespace fernmarch::store {

// Keeps the newest events in a ring of fixed capacity; once full, each push
// overwrites the oldest. The slots are allocated once at construction and the
// ring never grows or shrinks. The texts the events hold are bounded too: at
// most `maxBytes` in all (Type, DataJSON, UUID and SpeciesID together), the
// oldest events making way for a new one beyond that; an event larger than
// the whole budget keeps its other fields and loses its DataJSON.
//
// Safe for concurrent use; reads hand out copies.
class EventLog {
 public:
  static constexpr size_t kDefaultCapacity = 1000;
  static constexpr size_t kDefaultMaxBytes = 16 << 20;

  // A log of `capacity` slots holding at most `maxBytes` of text; a capacity
  // of 0 is taken as 1.
  explicit EventLog(size_t capacity = kDefaultCapacity, size_t maxBytes = kDefaultMaxBytes);
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Records `event`, overwriting the oldest one when the log is full and
  // dropping the oldest ones while the texts would pass the byte budget.
  void Push(Event event);

  // Bytes of text the held events take (see the class comment).
  size_t Bytes() const;
  // The size an event counts for.
  static size_t SizeOf(const Event& event);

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
  const size_t maxBytes_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::vector<Event> events_;  // capacity_ slots.
  size_t head_ = 0;            // Slot the next Push writes.
  size_t count_ = 0;           // Slots holding an event.
  size_t bytes_ = 0;           // SizeOf of the held events, summed.
};

}  // namespace fernmarch::store
