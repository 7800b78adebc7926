// fernmarch-bridge-sim: a stand-in for the game's bridge mod that drives a
// Fernmarch server over the bridge protocol (see --help).

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_sim.h"
#include "sim_options.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnSignal(int) {
  // A second signal ends the process at once.
  if (stopRequested.exchange(true)) _exit(130);
}

}  // namespace

int main(int argc, char** argv) {
  using fernmarch::bridge_sim::BridgeSim;
  using fernmarch::bridge_sim::SimOptions;
  const auto options = SimOptions::Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    std::fprintf(stderr, "%s\n%s", options.status().message().c_str(), SimOptions::Usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(SimOptions::Usage().c_str(), stdout);
    return 0;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  BridgeSim sim(*options);
  const int status = sim.Run(stopRequested, stderr);
  std::fputs(sim.Summary().c_str(), stdout);
  std::fflush(stdout);
  return status;
}
