#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace fernmarch::bridge_sim {

// The simulator's command line. Every flag is written --name value or
// --name=value (one leading dash works too); boolean flags stand alone or
// take =true / =false.
struct SimOptions {
  std::string address = "127.0.0.1:50051";
  int32_t clients = 1;
  // Run length: seconds of wall-clock time and game ticks; 0 means no
  // limit. With neither, the run lasts until SIGINT or SIGTERM.
  double durationSeconds = 0;
  int64_t ticks = 0;
  uint64_t seed = 1;
  // Game hours that pass per tick.
  double speed = 0.5;
  // Real time between the starts of two ticks; 0 runs ticks back to back.
  std::chrono::milliseconds tickInterval{500};
  int32_t players = 2;
  int32_t villages = 3;
  // The world's extent in climate regions (16 x 16 chunks) on each side.
  int32_t regions = 3;
  std::string worldId = "fernmarch-sim";
  // Give each client its own world id (worldId-0, worldId-1, ...).
  bool worldPerClient = false;
  // World time (hours) at the start: year 1, month 1, day 1, 06:00.
  double startTime = 2592 + 6;
  std::chrono::milliseconds progressInterval{1000};
  bool quiet = false;
  bool help = false;

  // Parses the arguments after the program name.
  static util::StatusOr<SimOptions> Parse(const std::vector<std::string>& args);
  // The --help text.
  static std::string Usage();
};

}  // namespace fernmarch::bridge_sim
