/*
 * Runs one thread that flushes the persisted state on a fixed schedule until a shutdown signal
 * arrives, then flushes a last time and releases whoever blocks in WaitDone.
 */
#include "app/flush_task.h"

#include <utility>

#include "app/shutdown_signal.h"

namespace fernmarch::app {

FlushTask::FlushTask(PersistedState& state, util::Logger& logger,
                     std::chrono::milliseconds interval, std::function<void()> onShutdownSignal)
    : state_(state),
      logger_(logger),
      interval_(interval),
      onShutdownSignal_(std::move(onShutdownSignal)) {}

// Blocks until run returns, which takes a shutdown signal; if Start was not called there is
// nothing to join.
FlushTask::~FlushTask() {
  if (thread_.joinable()) thread_.join();
}

void FlushTask::Start() {
  thread_ = std::thread([this] { run(); });
}

void FlushTask::WaitDone() {
  std::unique_lock lock(mu_);
  doneChanged_.wait(lock, [&] { return done_; });
}

void FlushTask::run() {
  auto nextTick = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        nextTick - std::chrono::steady_clock::now());
    if (WaitForShutdownSignalFor(wait).has_value()) break;
    // The wait is cut to whole milliseconds and can end just before the tick is due; go round
    // again.
    if (std::chrono::steady_clock::now() < nextTick) continue;
    state_.FlushAll();
    // The next tick is one interval after this one was due, or, after an
    // overrun, the first one still ahead.
    const auto now = std::chrono::steady_clock::now();
    // With a 30 s interval, a flush due at 60 s that ends at 95 s skips 90 and runs next at 120.
    nextTick += interval_;
    while (nextTick <= now) nextTick += interval_;
  }
  if (onShutdownSignal_) onShutdownSignal_();
  logger_.Log("Shutdown: performing final flush...");
  state_.FlushAll();
  {
    // Setting done_ under the lock keeps WaitDone from missing the wake-up between its check and
    // its sleep.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  doneChanged_.notify_all();
}

}  // namespace fernmarch::app
