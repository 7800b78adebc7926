#pragma once

#include <string>
#include <vector>

namespace fernmarch::app {

// The server's whole configuration: command-line flags.
struct Flags {
  int port = 50051;
  int webPort = 8080;
  bool noWeb = false;
  std::string db;
  bool testSpecies = false;
  std::string auth;
  // /metrics answers without the dashboard login.
  bool metricsOpen = false;
  // Seconds between status summary lines; 0 or less: none.
  int summaryInterval = 60;
  // Most creatures the entity store holds before births and spawns stop.
  int maxCreatures = 250000;
  // Most event streams open at once; more are refused with RESOURCE_EXHAUSTED.
  int maxEventStreams = 256;
};

struct FlagParse {
  enum class Outcome {
    kRun,    // flags parsed; run the server
    kHelp,   // -h or -help: print the usage and exit 0
    kError,  // print `error` and the usage and exit 2
  };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  std::string error;
};

// Parses the arguments after the program name. A flag is written with one or
// two dashes; its value follows as the next argument or after "="; a boolean
// flag alone means true, or takes "=true"/"=false". Parsing stops at the first
// argument that is not a flag (or after "--"); the rest is ignored.
FlagParse ParseFlags(const std::vector<std::string>& args);

// The usage list: every flag with its type, help text and default.
std::string Usage();

}  // namespace fernmarch::app
