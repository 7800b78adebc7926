#pragma once

#include <atomic>

namespace fernmarch::util {

// A value that goes up and down, as a metrics registry exposes it.
//
// Safe for concurrent use: Set and Add are single atomic operations and take
// no lock.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

}  // namespace fernmarch::util
