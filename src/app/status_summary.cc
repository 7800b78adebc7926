/*
 * Turns ever-growing counters into one log line per interval by subtracting the readings kept from
 * the interval before. The constructor takes the first readings, so earlier activity is left out.
 * A thread sleeps until the next deadline or until Stop sets its mark, and logs what EndInterval
 * returns.
 */
#include "app/status_summary.h"

#include <fmt/format.h>

#include "app/components.h"
#include "app/server_metrics.h"

namespace fernmarch::app {
namespace {

constexpr char kBridgeService[] = "fernmarch.v1.FernmarchService";
constexpr char kSyncPath[] = "/fernmarch.v1.FernmarchService/SyncEntities";

// "60s", or "1.5s" for an interval that is not whole seconds.
std::string IntervalText(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return fmt::format("{}s", interval.count() / 1000);
  return fmt::format("{}s", static_cast<double>(interval.count()) / 1000);
}

}  // namespace

StatusSummary::StatusSummary(ServerMetrics& metrics, Components& components, util::Logger& logger,
                             std::chrono::milliseconds interval)
    : metrics_(metrics), components_(components), logger_(logger), interval_(interval) {
  lastBridgeCalls_ = metrics_.calls().StartedInService(kBridgeService);
  lastTicks_ = metrics_.Ticks();
  lastSyncs_ = metrics_.calls().Started(kSyncPath);
}

StatusSummary::~StatusSummary() { Stop(); }

void StatusSummary::Start() {
  // Assigning to a std::thread that is still joinable would terminate the process, so a second
  // Start does nothing.
  if (interval_.count() <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void StatusSummary::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so the mark cannot slip in between the task's check and its sleep, which
    // would lose the wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusSummary::run() {
  std::unique_lock lock(mu_);
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    // Counted from the previous deadline, so time spent logging does not accumulate as drift.
    next += interval_;
    lock.unlock();
    if (auto line = EndInterval()) logger_.Log(*line);
    lock.lock();
  }
}

std::optional<std::string> StatusSummary::EndInterval() {
  bridge::CallMetrics& calls = metrics_.calls();
  const uint64_t bridgeCalls = calls.StartedInService(kBridgeService);
  const uint64_t ticks = metrics_.Ticks();
  const uint64_t syncs = calls.Started(kSyncPath);
  const bridge::CallMetrics::Slowest slowest = calls.TakeSlowest();
  const bool live = bridgeCalls != lastBridgeCalls_;
  const uint64_t intervalTicks = ticks - lastTicks_;
  const uint64_t intervalSyncs = syncs - lastSyncs_;
  // Stored before the idle test, so an idle interval's ticks do not leak into the next line:
  // readings of 100, 160 (idle) and 220 report 60.
  lastBridgeCalls_ = bridgeCalls;
  lastTicks_ = ticks;
  lastSyncs_ = syncs;
  if (!live) return std::nullopt;

  std::string line =
      fmt::format("Status: {} entities, {} patches; last {}: {} ticks, {} syncs",
                  components_.entityStore().Count(), components_.patchStore().Count(),
                  IntervalText(interval_), intervalTicks, intervalSyncs);
  if (!slowest.method.empty()) {
    line += fmt::format(", slowest call {} {:.1f} ms", slowest.method, slowest.seconds * 1e3);
  }
  return line;
}

}  // namespace fernmarch::app
