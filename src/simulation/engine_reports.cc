// What the game reports back about single creatures: spawn confirmations,
// deaths and player kills. Deaths lower patch populations; kills raise the
// hunting pressure that the tick turns into a lower carrying capacity.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "util/logger.h"

namespace fernmarch::simulation {
namespace {

// Hunting pressure never exceeds this.
constexpr double kMaxHuntingPressure = 1;

}  // namespace

// Ends the pending state that decideLocked began when it handed the spawn out; a record left
// unconfirmed expires after 30 seconds instead.
void Engine::ConfirmSpawn(const std::string& uuid) {
  std::unique_lock lock(mu_);
  pendingSpawns_.Remove(uuid);
}

void Engine::ReportDeath(const std::string& speciesID, int32_t chunkX, int32_t chunkZ) {
  // Built under the lock but logged after its release, so writing the log does not hold up the
  // tick.
  std::optional<std::string> line;
  {
    std::unique_lock lock(mu_);
    HabitatPatchPtr patch = patchStore_.GetByChunk(chunkX, chunkZ);
    if (patch == nullptr) return;
    auto population = patch->Populations.find(speciesID);
    if (population == patch->Populations.end()) return;

    double v = population->second - 1;
    // A registered species stops at its MinPop, not scaled by patch area here: with MinPop 2, a
    // population of 2.5 goes to 2, not 1.5.
    if (auto species = speciesParams_.find(speciesID); species != speciesParams_.end()) {
      v = std::max(v, species->second->MinPop);
    }
    // An unregistered species has no MinPop, so 0.4 less one death ends at 0 rather than -0.6.
    v = std::max(v, 0.0);
    population->second = v;
    line = fmt::format("Simulation: death reported for {} in patch {}, pop now {:.1f}", speciesID,
                       patch->ID, v);
  }
  logger_.Log(*line);
}

// Leaves the population itself alone; the pressure acts through the capacity worked out on the
// next step.
void Engine::ReportPlayerKill(const std::string& speciesID, int32_t chunkX, int32_t chunkZ) {
  std::optional<std::string> line;
  {
    std::unique_lock lock(mu_);
    HabitatPatchPtr patch = patchStore_.GetByChunk(chunkX, chunkZ);
    if (patch == nullptr) return;

    double capacity = 0;
    if (auto cap = patch->CarryingCaps.find(speciesID); cap != patch->CarryingCaps.end()) {
      capacity = cap->second;
    }
    // The patch's own capacity may be missing or already pushed below 1 by hunting, so the
    // species' registered figure stands in.
    if (capacity < 1) {
      if (auto species = speciesParams_.find(speciesID); species != speciesParams_.end()) {
        capacity = species->second->CarryingCap;
      }
    }
    // A capacity of 50 adds 0.02 per kill; the divisor's floor of 1 keeps a single kill from
    // adding more than 1.
    const double increment = 1 / std::max(capacity, 1.0);
    double& pressure = patch->HuntingPressure[speciesID];
    pressure = std::min(pressure + increment, kMaxHuntingPressure);
    line = fmt::format("Simulation: player kill {} in patch {}, pressure now {:.2f} (+{:.2f})",
                       speciesID, patch->ID, pressure, increment);
  }
  logger_.Log(*line);
}

}  // namespace fernmarch::simulation
