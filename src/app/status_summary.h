#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/logger.h"

namespace fernmarch::app {

class Components;
class ServerMetrics;

// Logs one line per interval (a minute by default) while the world is live,
// that is while the bridge made at least one call during the interval:
//   "Status: 1204 entities, 37 patches; last 60s: 60 ticks, 118 syncs,
//    slowest call SyncEntities 12.4 ms"
// An idle interval logs nothing.
//
// Start runs the task on a thread of its own; Stop (or destruction) wakes
// and joins it. Start and Stop are called by one thread (main's); mu_
// guards the stop mark the task waits on.
class StatusSummary {
 public:
  // `interval` of zero or less: Start does nothing.
  StatusSummary(ServerMetrics& metrics, Components& components, util::Logger& logger,
                std::chrono::milliseconds interval);
  ~StatusSummary();

  StatusSummary(const StatusSummary&) = delete;
  StatusSummary& operator=(const StatusSummary&) = delete;

  void Start();
  void Stop();

  // The line for the interval that ends now, or nullopt when the bridge made
  // no call in it; the next interval starts now. Used by the task (and by
  // tests directly).
  std::optional<std::string> EndInterval();

 private:
  void run();

  // Constant after construction.
  ServerMetrics& metrics_;
  Components& components_;
  util::Logger& logger_;
  const std::chrono::milliseconds interval_;

  // Used by the thread running EndInterval only: the counters at the end of
  // the previous interval.
  uint64_t lastBridgeCalls_ = 0;
  uint64_t lastTicks_ = 0;
  uint64_t lastSyncs_ = 0;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace fernmarch::app
