// Spawn decisions and pending spawns: the engine's side of turning patch
// populations into creatures in the loaded chunks.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"

namespace fernmarch::simulation {
namespace {

// A spawn not confirmed within this wall-clock time is ordered again.
constexpr std::chrono::seconds kPendingSpawnLifetime{30};

}  // namespace

SpawnDecision Engine::GetPatchSpawnDecisions(const std::string& patchID, int loadedChunks,
                                             int64_t maxRecords) {
  std::unique_lock lock(mu_);
  const HabitatPatchPtr patch = patchStore_.Get(patchID);
  if (patch == nullptr) return {};

  // The creatures in the patch, found through the entity store's chunk index
  // so that the cost follows what the patch holds, not the size of the world.
  // A chunk the patch lists but the index gives to another patch is not ours.
  std::vector<ChunkPos> ownChunks;
  ownChunks.reserve(patch->Chunks.size());
  for (const ChunkPos& chunk : patch->Chunks) {
    const HabitatPatchPtr holder = patchStore_.GetByChunk(chunk.first, chunk.second);
    if (holder != nullptr && holder->ID == patchID) ownChunks.push_back(chunk);
  }
  std::vector<store::EcoEntity> inPatch = entityStore_.GetInChunks(ownChunks);
  // The store answers in no fixed order; by UUID, a surplus always despawns
  // the same creatures.
  std::sort(inPatch.begin(), inPatch.end(),
            [](const store::EcoEntity& a, const store::EcoEntity& b) { return a.UUID < b.UUID; });
  std::unordered_set<std::string> presentUUIDs;
  presentUUIDs.reserve(inPatch.size());
  PresentEntities present;
  for (store::EcoEntity& entity : inPatch) {
    presentUUIDs.insert(entity.UUID);
    std::vector<store::EcoEntity>& group = present[entity.SpeciesID];
    group.push_back(std::move(entity));
  }

  // A spawn handed out is stored at once and pending until confirmed; it
  // counts once, as present, while it is among the patch's creatures.
  PendingCounts pending;
  for (const auto& [uuid, spawn] : pendingSpawns_) {
    if (spawn.patchID != patchID || presentUUIDs.contains(uuid)) continue;
    ++pending[spawn.speciesID];
  }
  for (auto it = pendingCounts_.lower_bound({patchID, std::string()});
       it != pendingCounts_.end() && it->first.first == patchID; ++it) {
    for (const PendingSpawnBatch& batch : it->second) pending[it->first.second] += batch.count;
  }

  SpeciesClimates climates;
  climates.reserve(speciesParams_.size());
  for (const auto& [id, params] : speciesParams_) climates.emplace(id, params->Climate);

  SpawnDecision decision = spawnManager_->EvaluateForPatch(
      present, *patch, speciesVsCodes_, climates, speciesParams_, pending, speciesOwners_,
      loadedChunks, lastWorldTime_, maxRecords);

  const auto now = wallClock_();
  for (const store::EcoEntity& entity : decision.Spawn) {
    pendingSpawns_[entity.UUID] = PendingSpawn{entity.SpeciesID, patchID, now};
  }
  for (const auto& [speciesID, count] : decision.Unmade) {
    pendingCounts_[{patchID, speciesID}].push_back({count, now});
  }
  return decision;
}

void Engine::cleanStalePendingSpawns() {
  const auto cutoff = wallClock_() - kPendingSpawnLifetime;
  for (auto it = pendingSpawns_.begin(); it != pendingSpawns_.end();) {
    const PendingSpawn& spawn = it->second;
    if (spawn.createdAt < cutoff) {
      logAfterTick(
          "Simulation: expiring stale pending spawn uuid={} species={} patch={} (age > 30s)",
          it->first, spawn.speciesID, spawn.patchID);
      it = pendingSpawns_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = pendingCounts_.begin(); it != pendingCounts_.end();) {
    std::deque<PendingSpawnBatch>& batches = it->second;
    int64_t expired = 0;
    for (auto batch = batches.begin(); batch != batches.end();) {
      if (batch->createdAt < cutoff) {
        expired += batch->count;
        batch = batches.erase(batch);
      } else {
        ++batch;
      }
    }
    if (expired > 0) {
      logAfterTick(
          "Simulation: expiring {} stale pending spawns without a record species={} patch={} "
          "(age > 30s)",
          expired, it->first.second, it->first.first);
    }
    it = batches.empty() ? pendingCounts_.erase(it) : std::next(it);
  }
}

}  // namespace fernmarch::simulation
