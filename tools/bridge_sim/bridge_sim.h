#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "call_driver.h"
#include "sim_options.h"
#include "stats.h"

namespace fernmarch::bridge_sim {

// A whole simulator run: one call driver per client, each on a thread of
// its own, a progress line, and the end summary. Run is called once, from
// one thread; the accessors are for after it returns.
class BridgeSim {
 public:
  explicit BridgeSim(SimOptions options);
  ~BridgeSim();

  // Runs until every client has played its ticks, the duration has passed
  // or `stop` becomes true, then finishes each client (last sync,
  // verification). Progress lines go to `progress` unless it is null or the
  // run is quiet. Returns the exit status: 0 when no call failed
  // and no answer contradicted the game's world, else 1.
  int Run(const std::atomic<bool>& stop, std::FILE* progress);

  // The end summary (after Run).
  std::string Summary() const;
  const Stats& CallStats() const { return stats_; }
  const std::vector<std::unique_ptr<CallDriver>>& Drivers() const { return drivers_; }
  // Answers that contradicted the game's world, over all clients.
  uint64_t Mismatches() const;
  double ElapsedSeconds() const { return elapsedSeconds_; }

 private:
  std::string progressLine(double seconds, uint64_t callsInInterval, double intervalSeconds) const;

  const SimOptions options_;
  Stats stats_;
  std::vector<std::unique_ptr<CallDriver>> drivers_;
  std::atomic<int64_t> ticksDone_{0};
  double elapsedSeconds_ = 0;
};

}  // namespace fernmarch::bridge_sim
