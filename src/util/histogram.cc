/*
 * Counts observations into buckets and sums them with relaxed atomics. Writers touch one bucket
 * and the sum; the reader turns the separate bucket counts into running totals.
 */
#include "util/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fernmarch::util {

std::vector<double> Histogram::DefaultSecondsBounds() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// bounds_ is declared before counts_, so its size is already valid when the array is allocated;
// make_unique starts every count at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {
  for (size_t i = 0; i < bounds_.size(); ++i) {
    if (!std::isfinite(bounds_[i]) || (i > 0 && bounds_[i] <= bounds_[i - 1])) {
      std::fputs("Histogram: bucket bounds must be finite and strictly increasing\n", stderr);
      std::abort();
    }
  }
}

void Histogram::Observe(double value) {
  // A NaN would land in the first bucket and turn the sum into NaN for good.
  if (std::isnan(value)) return;
  // The first bound not below the value: its bucket counts value <= bound.
  const size_t index = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // With bounds {1, 2.5}, the value 1 goes to index 0 and 3 to index 2, the extra last bucket.
  counts_[index].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snapshot;
  snapshot.bounds = bounds_;
  snapshot.cumulative.resize(bounds_.size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative[i] = running;
  }
  // Taken from the same pass, so count always equals the last cumulative entry.
  snapshot.count = running;
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

}  // namespace fernmarch::util
