/*
 * Collects SIGINT and SIGTERM synchronously, without a signal handler. Both are blocked in the
 * thread mask, then taken from the pending set by sigwait or sigtimedwait. Blocking must come
 * first.
 */
#include "app/shutdown_signal.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace fernmarch::app {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdownSignal() {
  sigset_t set = ShutdownSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

std::optional<int> WaitForShutdownSignalFor(std::chrono::milliseconds timeout) {
  sigset_t set = ShutdownSet();
  // Fixed once, so a wait restarted after EINTR gets only the remainder: 500 ms interrupted at 200
  // continues for 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    // sigtimedwait rejects a negative time; zero merely polls.
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    const int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno != EINTR) return std::nullopt;  // EAGAIN: timed out.
  }
}

}  // namespace fernmarch::app
