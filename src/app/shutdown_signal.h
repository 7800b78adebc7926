#pragma once

#include <chrono>
#include <optional>

namespace fernmarch::app {

// SIGINT and SIGTERM end the server through its stop task rather than by
// their default action. BlockShutdownSignals must run on the main thread
// before any other thread starts, so every thread inherits the mask; from
// then on the signals wait, pending, until WaitForShutdownSignal takes one.
void BlockShutdownSignals();

// Blocks until SIGINT or SIGTERM arrives and returns its number. The first
// signal is consumed here; later ones stay pending and change nothing.
int WaitForShutdownSignal();
// The same, giving up after `timeout` (none then; a timeout of 0 or less
// only takes a signal already pending).
std::optional<int> WaitForShutdownSignalFor(std::chrono::milliseconds timeout);

}  // namespace fernmarch::app
