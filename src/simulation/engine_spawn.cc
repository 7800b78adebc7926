// Spawn decisions and pending spawns: the engine's side of turning patch
// populations into creatures in the loaded chunks.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "util/logger.h"

namespace fernmarch::simulation {
namespace {

// A spawn not confirmed within this wall-clock time is ordered again.
constexpr std::chrono::seconds kPendingSpawnLifetime{30};

}  // namespace

SpawnDecision Engine::GetPatchSpawnDecisions(const std::string& patchID, int loadedChunks,
                                             int64_t maxRecords) {
  std::vector<std::string> lines;
  SpawnDecision decision = decideLocked(patchID, loadedChunks, maxRecords, lines);
  for (const std::string& line : lines) logger_.Log(line);
  return decision;
}

SpawnDecision Engine::decideLocked(const std::string& patchID, int loadedChunks, int64_t maxRecords,
                                   std::vector<std::string>& lines) {
  std::unique_lock lock(mu_);
  // Spawns that were never confirmed expire here too: a bridge that syncs
  // without heartbeats must not pile them up.
  cleanStalePendingSpawns(lines);
  const HabitatPatchPtr patch = patchStore_.Get(patchID);
  if (patch == nullptr) return {};
  maxRecords = std::min(maxRecords, creatureRoom());
  if (std::optional<std::string> line = takeLimitLine()) lines.push_back(std::move(*line));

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

void Engine::cleanStalePendingSpawns(std::vector<std::string>& lines) {
  const auto cutoff = wallClock_() - kPendingSpawnLifetime;
  int64_t expired = 0;
  std::set<std::string> patches;
  std::string onlyLine;
  for (auto it = pendingSpawns_.begin(); it != pendingSpawns_.end();) {
    const PendingSpawn& spawn = it->second;
    if (spawn.createdAt < cutoff) {
      if (expired++ == 0) {
        onlyLine = fmt::format(
            "Simulation: expiring stale pending spawn uuid={} species={} patch={} (age > 30s)",
            it->first, spawn.speciesID, spawn.patchID);
      }
      patches.insert(spawn.patchID);
      it = pendingSpawns_.erase(it);
    } else {
      ++it;
    }
  }
  bool counted = false;
  for (auto it = pendingCounts_.begin(); it != pendingCounts_.end();) {
    std::deque<PendingSpawnBatch>& batches = it->second;
    for (auto batch = batches.begin(); batch != batches.end();) {
      if (batch->createdAt < cutoff) {
        expired += batch->count;
        counted = true;
        patches.insert(it->first.first);
        batch = batches.erase(batch);
      } else {
        ++batch;
      }
    }
    it = batches.empty() ? pendingCounts_.erase(it) : std::next(it);
  }
  // One line however many expire: a single record keeps its own line.
  if (expired == 1 && !counted) {
    lines.push_back(std::move(onlyLine));
  } else if (expired > 0) {
    lines.push_back(
        fmt::format("Simulation: expiring {} stale pending spawns (age > 30s, patches={})", expired,
                    patches.size()));
  }
}

}  // namespace fernmarch::simulation
