#pragma once

#include <atomic>
#include <cstdint>

namespace fernmarch::util {

// A count that only goes up, as a metrics registry exposes it.
//
// Safe for concurrent use: Increment is one relaxed atomic add and takes no
// lock; Value may lag an Increment running at the same moment on another
// thread.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Increment(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace fernmarch::util
