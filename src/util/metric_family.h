#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/counter.h"
#include "util/gauge.h"
#include "util/histogram.h"

namespace fernmarch::util {

// The metrics of one name that differ by their label values, each created
// on first use. Owns its metrics; a reference handed out by WithLabels stays
// valid for the family's life, so callers on a hot path look a metric up
// once and keep the reference.
//
// Safe for concurrent use: mu_ guards the map of metrics (not the metrics,
// which are atomic themselves).
template <typename Metric>
class MetricFamily {
 public:
  using Factory = std::function<std::unique_ptr<Metric>()>;

  MetricFamily(std::vector<std::string> labelNames, Factory make)
      : labelNames_(std::move(labelNames)), make_(std::move(make)) {}
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  // The metric with these label values (one per label name, in the same
  // order; a different number is a programming error and aborts), created
  // on first use. Takes mu_.
  Metric& WithLabels(const std::vector<std::string>& values) {
    if (values.size() != labelNames_.size()) {
      std::fputs("MetricFamily: wrong number of label values\n", stderr);
      std::abort();
    }
    std::lock_guard lock(mu_);
    auto& slot = children_[values];
    if (slot == nullptr) slot = make_();
    return *slot;
  }

  // Calls `fn` for every metric, in order of label values, holding mu_;
  // `fn` must not call back into the family.
  void ForEach(
      const std::function<void(const std::vector<std::string>& values, const Metric&)>& fn) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, metric] : children_) fn(values, *metric);
  }

  const std::vector<std::string>& labelNames() const { return labelNames_; }

 private:
  // Constant after construction.
  const std::vector<std::string> labelNames_;
  const Factory make_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> children_;
};

using CounterFamily = MetricFamily<Counter>;
using GaugeFamily = MetricFamily<Gauge>;
using HistogramFamily = MetricFamily<Histogram>;

}  // namespace fernmarch::util
