#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace fernmarch::util {

// Observations sorted into buckets with fixed upper bounds, as a metrics
// registry exposes them: bucket i counts the observations <= bounds[i], and
// one more bucket counts those above every bound.
//
// Safe for concurrent use: Observe finds its bucket in the constant bounds
// and makes two relaxed atomic adds; it takes no lock. A Snapshot taken while
// observations arrive is consistent in its buckets and count (the count is
// their total); the sum may miss or include an observation in flight.
class Histogram {
 public:
  // Durations in seconds, from 1 ms to 10 s: the default for call latencies.
  static std::vector<double> DefaultSecondsBounds();

  // `bounds` must be finite and strictly increasing (a programming error
  // otherwise: the process aborts).
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Adds one observation; a NaN is ignored.
  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;
    // cumulative[i]: observations <= bounds[i]; one more entry for all.
    std::vector<uint64_t> cumulative;
    uint64_t count = 0;
    double sum = 0;
  };
  Snapshot Read() const;

  const std::vector<double>& bounds() const { return bounds_; }

 private:
  // Constant after construction.
  const std::vector<double> bounds_;
  // Per-bucket (not cumulative) counts, bounds_.size() + 1 of them.
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;

  std::atomic<double> sum_{0};
};

}  // namespace fernmarch::util
