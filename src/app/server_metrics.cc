/*
 * Registers the server's metrics on one registry and feeds them in two ways. Events are pushed:
 * the tick observer and ObserveFlush update counters and histograms as things happen. Figures held
 * elsewhere, such as store sizes and process memory, are pulled by callbacks when the metrics are
 * read. The constructor registers what needs no components, and WatchComponents adds the gauges
 * that do, so the tick observer can exist before the engine.
 */
#include "app/server_metrics.h"

#include <string>

#include "app/components.h"
#include "util/process_stats.h"

namespace fernmarch::app {
namespace {

using Callback = util::MetricsRegistry::CallbackType;

// Upper bucket limits in seconds, in ascending order from 10 ms to one minute. A flush of 0.3 s
// first fits the 0.5 limit; one of 90 s lies beyond them all.
std::vector<double> FlushBounds() { return {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}; }

}  // namespace

// Members are initialized in declaration order, so registry_ has to stay declared before calls_
// and the references, which are all made from it.
ServerMetrics::ServerMetrics()
    : calls_(registry_,
             {"fernmarch.v1.FernmarchService", "grpc.health.v1.Health",
              "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"}),
      ticks_(registry_.AddCounter("fernmarch_ticks_total", "Simulation ticks run.")),
      patchSteps_(registry_.AddCounter("fernmarch_tick_patch_steps_total",
                                       "Patch population steps made by simulation ticks.")),
      tickSeconds_(
          registry_.AddHistogram("fernmarch_tick_duration_seconds",
                                 "Time of one simulation tick under the engine's lock, in seconds.",
                                 util::Histogram::DefaultSecondsBounds())),
      flushSeconds_(registry_.AddHistogramFamily(
          "fernmarch_flush_duration_seconds",
          "Time to write one kind of state to the database, in seconds.", {"kind"}, FlushBounds())),
      flushFailures_(registry_.AddCounterFamily(
          "fernmarch_flush_failures_total", "Failed writes of one kind of state to the database.",
          {"kind"})) {
  // The six kinds the periodic flush writes, each with no failure yet.
  for (const char* kind :
       {"entities", "regions", "patches", "climate_regions", "settlements", "work_orders"}) {
    // Called only to create the series, so that it can be seen at 0 before a first failure. The
    // names must equal the kinds PersistedState::FlushAll reports, or failures would be counted in
    // a separate series.
    flushFailures_.WithLabels({kind});
  }

  // Read at each scrape; a figure /proc cannot give reads as 0.
  auto stat = [](double (*pick)(const util::ProcessStats&)) {
    // `pick` is a plain function pointer copied into the callback, so nothing refers to the
    // constructor's locals once it returns. Each figure does its own read, so the values of one
    // scrape can be moments apart.
    return [pick] {
      const auto stats = util::ProcessStats::Read();
      return stats ? pick(*stats) : 0.0;
    };
  };
  registry_.AddCallback(
      "process_resident_memory_bytes", "Resident memory size in bytes.", Callback::kGauge,
      stat([](const util::ProcessStats& s) { return static_cast<double>(s.residentBytes); }));
  registry_.AddCallback(
      "process_virtual_memory_bytes", "Virtual memory size in bytes.", Callback::kGauge,
      stat([](const util::ProcessStats& s) { return static_cast<double>(s.virtualBytes); }));
  // A counter, unlike its neighbours, because consumed CPU time only grows.
  registry_.AddCallback("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                        Callback::kCounter,
                        stat([](const util::ProcessStats& s) { return s.cpuSeconds; }));
  registry_.AddCallback(
      "process_open_fds", "Number of open file descriptors.", Callback::kGauge,
      stat([](const util::ProcessStats& s) { return static_cast<double>(s.openFds); }));
  registry_.AddCallback(
      "process_start_time_seconds", "Start time of the process since the Unix epoch in seconds.",
      Callback::kGauge, stat([](const util::ProcessStats& s) { return s.startTimeSeconds; }));
}

// Wraps an onTick already present instead of dropping it. The callback holds `this`, so these
// metrics must outlive the engine that gets the options. Applying this twice to the same options
// would count every tick twice.
simulation::EngineOptions ServerMetrics::WithTickObserver(simulation::EngineOptions options) {
  options.onTick = [this,
                    previous = std::move(options.onTick)](const simulation::TickReport& report) {
    ticks_.Increment();
    patchSteps_.Increment(static_cast<uint64_t>(report.patchesStepped));
    // Converts to fractional seconds, the histogram's unit: 12.5 ms is observed as 0.0125.
    tickSeconds_.Observe(std::chrono::duration<double>(report.duration).count());
    if (previous) previous(report);
  };
  return options;
}

// The callbacks keep references to these objects and use them at later scrapes, long after this
// call has returned.
void ServerMetrics::WatchComponents(Components& components) {
  store::EntityStore& entities = components.entityStore();
  simulation::PatchStore& patches = components.patchStore();
  simulation::Engine& engine = components.engine();
  bridge::FernmarchService& service = components.service();
  registry_.AddCallback("fernmarch_entities", "Creatures and settlers in the entity store.",
                        Callback::kGauge,
                        [&entities] { return static_cast<double>(entities.Count()); });
  registry_.AddCallback("fernmarch_patches", "Habitat patches.", Callback::kGauge,
                        [&patches] { return static_cast<double>(patches.Count()); });
  registry_.AddCallback("fernmarch_species", "Registered species.", Callback::kGauge,
                        [&engine] { return static_cast<double>(engine.SpeciesCount()); });
  registry_.AddCallback("fernmarch_pending_spawns",
                        "Spawns handed to the bridge and not yet confirmed.", Callback::kGauge,
                        [&engine] { return static_cast<double>(engine.PendingSpawnCount()); });
  registry_.AddCallback(
      "fernmarch_event_streams", "Open EventStream calls.", Callback::kGauge,
      [&service] { return static_cast<double>(service.broadcaster().SubscriberCount()); });
  // The dashboard is built later (StartWeb), before its first request.
  registry_.AddCallback(
      "fernmarch_live_feed_connections", "Open connections to the dashboard's live feed.",
      Callback::kGauge, [&components] {
        // Looked up at every scrape; a pointer fetched once here would stay null even after the
        // dashboard is built.
        const web::SSEBroadcaster* feed = components.liveFeed();
        return feed != nullptr ? static_cast<double>(feed->SubscriberCount()) : 0.0;
      });
}

// Failed flushes are timed too: an entities flush that fails after 2 s adds 2 to the histogram and
// 1 to the failure counter.
void ServerMetrics::ObserveFlush(std::string_view kind, std::chrono::nanoseconds duration,
                                 bool ok) {
  const std::vector<std::string> labels = {std::string(kind)};
  flushSeconds_.WithLabels(labels).Observe(std::chrono::duration<double>(duration).count());
  if (!ok) flushFailures_.WithLabels(labels).Increment();
}

}  // namespace fernmarch::app
