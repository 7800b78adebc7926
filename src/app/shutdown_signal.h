#pragma once

namespace fernmarch::app {

// SIGINT and SIGTERM end the server through its stop task rather than by
// their default action. BlockShutdownSignals must run on the main thread
// before any other thread starts, so every thread inherits the mask; from
// then on the signals wait, pending, until WaitForShutdownSignal takes one.
void BlockShutdownSignals();

// Blocks until SIGINT or SIGTERM arrives and returns its number. The first
// signal is consumed here; later ones stay pending and change nothing.
int WaitForShutdownSignal();

}  // namespace fernmarch::app
