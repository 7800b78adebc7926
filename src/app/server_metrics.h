#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/call_metrics.h"
#include "simulation/engine.h"
#include "util/counter.h"
#include "util/histogram.h"
#include "util/metric_family.h"
#include "util/metrics_registry.h"

namespace fernmarch::app {

class Components;

// Every metric of the server, on one registry that `/metrics` writes out:
// the gRPC calls (bridge::CallMetrics), the simulation ticks, the flushes
// per kind, the sizes of the world read from the components when the text
// is written, and the process's memory, CPU time and descriptors.
//
// Built by main before the components, so that the engine can be given the
// tick observer; lives until the process ends. Safe for concurrent use: the
// observers make atomic adds only.
class ServerMetrics {
 public:
  ServerMetrics();
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // `options` with its onTick set to record every tick here.
  simulation::EngineOptions WithTickObserver(simulation::EngineOptions options);
  // Adds the gauges read from the built components: entities, habitat
  // patches, species, pending spawns, open event streams and live-feed
  // connections (0 without the dashboard). The components (and their
  // service, which must have been created) must outlive this.
  void WatchComponents(Components& components);
  // Records one flush of `kind` (such as "entities") that took `duration`;
  // `ok` false counts a failure of that kind.
  void ObserveFlush(std::string_view kind, std::chrono::nanoseconds duration, bool ok);

  // The whole exposition text, and its HTTP content type.
  std::string Exposition() const { return registry_.Exposition(); }
  static constexpr std::string_view kContentType = util::MetricsRegistry::kContentType;

  util::MetricsRegistry& registry() { return registry_; }
  bridge::CallMetrics& calls() { return calls_; }
  // Ticks run since start.
  uint64_t Ticks() const { return ticks_.Value(); }

 private:
  // Constant after construction (the registry owns what the references
  // point at).
  util::MetricsRegistry registry_;
  bridge::CallMetrics calls_;
  util::Counter& ticks_;
  util::Counter& patchSteps_;
  util::Histogram& tickSeconds_;
  util::HistogramFamily& flushSeconds_;
  util::CounterFamily& flushFailures_;
};

}  // namespace fernmarch::app
