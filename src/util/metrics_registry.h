#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/counter.h"
#include "util/gauge.h"
#include "util/histogram.h"
#include "util/metric_family.h"

namespace fernmarch::util {

// The server's metrics, written out in the Prometheus text exposition format
// (version 0.0.4): for each metric name a HELP and a TYPE line, then its
// samples; label values and help texts escaped; histograms as cumulative
// `_bucket` samples with an `le` label (ending with "+Inf"), `_sum` and
// `_count`.
//
// Owns every metric registered on it. Names are fixed by the code that
// registers them: a name that is not a valid metric name, one already
// registered, or a label name that is invalid, reserved ("le", "__...") is a
// programming error and aborts the process.
//
// Safe for concurrent use. Counters, gauges and histograms are atomic and
// never take a lock when they change; mu_ guards the list of names, which is
// taken only by registration and by Exposition.
class MetricsRegistry {
 public:
  // The HTTP Content-Type of Exposition's text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

  enum class CallbackType { kCounter, kGauge };

  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Each returns the registered metric or family; it lives as long as the
  // registry. Metric names of counters should end in "_total".
  Counter& AddCounter(std::string name, std::string help);
  CounterFamily& AddCounterFamily(std::string name, std::string help,
                                  std::vector<std::string> labelNames);
  Gauge& AddGauge(std::string name, std::string help);
  GaugeFamily& AddGaugeFamily(std::string name, std::string help,
                              std::vector<std::string> labelNames);
  Histogram& AddHistogram(std::string name, std::string help, std::vector<double> bounds);
  HistogramFamily& AddHistogramFamily(std::string name, std::string help,
                                      std::vector<std::string> labelNames,
                                      std::vector<double> bounds);
  // A value read each time the text is written, such as the size of a
  // store. `read` is called on the thread writing the text, with mu_ held:
  // it must be safe to call from any thread until the registry is destroyed
  // and must not call back into the registry.
  void AddCallback(std::string name, std::string help, CallbackType type,
                   std::function<double()> read);

  // Every metric in registration order, as the exposition format has it.
  std::string Exposition() const;

  // Whether `name` may name a metric ([a-zA-Z_:][a-zA-Z0-9_:]*).
  static bool ValidMetricName(std::string_view name);
  // Whether `name` may name a label ([a-zA-Z_][a-zA-Z0-9_]*, not "le" and
  // not starting with "__").
  static bool ValidLabelName(std::string_view name);

 private:
  struct Callback {
    CallbackType type;
    std::function<double()> read;
  };
  struct Entry {
    std::string name;
    std::string help;
    std::variant<std::unique_ptr<CounterFamily>, std::unique_ptr<GaugeFamily>,
                 std::unique_ptr<HistogramFamily>, Callback>
        metric;
  };

  // Checks the names and appends the entry under mu_; aborts on a bad or
  // repeated name. Returns the stored entry.
  Entry& add(Entry entry, const std::vector<std::string>& labelNames);

  mutable std::mutex mu_;
  // Guarded by mu_. Entries are never removed; each holds its family by
  // pointer, so references handed out stay valid as the list grows.
  std::vector<Entry> entries_;
};

}  // namespace fernmarch::util
