#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/persisted_state.h"
#include "util/logger.h"

namespace fernmarch::app {

// The flush task of a server with a database: flushes the persisted state
// every `interval` and, after the first SIGINT or SIGTERM, calls
// `onShutdownSignal` (if given), logs "Shutdown:
// performing final flush...", flushes once more and gives the done signal,
// which the stop task waits for. A flush that overruns the interval delays
// the next one; missed ticks are not made up.
//
// The shutdown signals must be blocked in every thread (BlockShutdownSignals)
// before Start. WaitDone may be called from any thread; the destructor joins.
class FlushTask {
 public:
  FlushTask(PersistedState& state, util::Logger& logger, std::chrono::milliseconds interval,
            std::function<void()> onShutdownSignal = {});
  ~FlushTask();
  FlushTask(const FlushTask&) = delete;
  FlushTask& operator=(const FlushTask&) = delete;

  // Starts the task's thread. Called once.
  void Start();
  // Blocks until the final flush has finished.
  void WaitDone();

 private:
  void run();

  // Constant after construction.
  PersistedState& state_;
  util::Logger& logger_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> onShutdownSignal_;

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable doneChanged_;
  bool done_ = false;  // Guarded by mu_.
};

}  // namespace fernmarch::app
