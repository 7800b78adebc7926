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

// The creatures standing in a patch's chunks, counted by species in one pass
// over the entity store's chunk index; the UUIDs of a species are read only
// when asked for, sorted so that a surplus always despawns the same
// creatures.
class PatchCreatures final : public PresentCreatures {
 public:
  PatchCreatures(const store::EntityStore& store, std::vector<ChunkPos> chunks)
      : store_(store), chunks_(std::move(chunks)) {
    store_.VisitSpeciesInChunks(chunks_, [this](const std::string&, const std::string& speciesID) {
      if (counts_.empty() || counts_.back().first != speciesID) {
        auto it = std::find_if(counts_.begin(), counts_.end(),
                               [&](const auto& entry) { return entry.first == speciesID; });
        if (it == counts_.end()) {
          counts_.emplace_back(speciesID, 0);
        } else {
          // The species last counted goes last, where the next is looked for
          // first.
          std::iter_swap(it, counts_.end() - 1);
        }
      }
      ++counts_.back().second;
    });
  }

  int64_t Count(const std::string& speciesID) const override {
    for (const auto& [id, count] : counts_) {
      if (id == speciesID) return count;
    }
    return 0;
  }

  const std::vector<std::string>& UUIDs(const std::string& speciesID) const override {
    auto [it, made] = uuids_.try_emplace(speciesID);
    if (made) {
      store_.VisitSpeciesInChunks(chunks_,
                                  [&](const std::string& uuid, const std::string& species) {
                                    if (species == speciesID) it->second.push_back(uuid);
                                  });
      std::sort(it->second.begin(), it->second.end());
      // From now on the species counts what the list holds: a creature
      // stored since the count (a spawn just handed out and still pending,
      // say) must count once, whether as present or as pending.
      const auto count = std::find_if(counts_.begin(), counts_.end(),
                                      [&](const auto& entry) { return entry.first == speciesID; });
      const auto listed = static_cast<int64_t>(it->second.size());
      if (count != counts_.end()) {
        count->second = listed;
      } else if (listed > 0) {
        counts_.emplace_back(speciesID, listed);
      }
    }
    return it->second;
  }

  // True when `uuid` is a creature of `speciesID` in the patch.
  bool Contains(const std::string& uuid, const std::string& speciesID) const {
    const std::vector<std::string>& uuids = UUIDs(speciesID);
    return std::binary_search(uuids.begin(), uuids.end(), uuid);
  }

 private:
  const store::EntityStore& store_;
  const std::vector<ChunkPos> chunks_;
  // Species id -> creatures, for the species present.
  mutable std::vector<std::pair<std::string, int64_t>> counts_;
  mutable std::map<std::string, std::vector<std::string>> uuids_;
};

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
  const auto now = wallClock_();
  cleanStalePendingSpawns(now, lines);
  const DecisionPatch* known = decisionPatch(patchID);
  if (known == nullptr) return {};
  const HabitatPatch& patch = *known->patch;
  maxRecords = std::min(maxRecords, creatureRoom());
  if (std::optional<std::string> line = takeLimitLine()) lines.push_back(std::move(*line));

  // The creatures in the patch, found through the entity store's chunk index
  // so that the cost follows what the patch holds, not the size of the world.
  // A chunk the patch lists but the index gives to another patch is not ours.
  // A chunk the patch lists but the index gives to another patch is not
  // ours.
  std::vector<ChunkPos> ownChunks;
  if (known->holdsAllChunks) {
    ownChunks = patch.Chunks;
  } else {
    ownChunks.reserve(patch.Chunks.size());
    for (const ChunkPos& chunk : patch.Chunks) {
      const HabitatPatchPtr holder = patchStore_.GetByChunk(chunk.first, chunk.second);
      if (holder != nullptr && holder->ID == patchID) ownChunks.push_back(chunk);
    }
  }
  const PatchCreatures present(entityStore_, std::move(ownChunks));

  // A spawn handed out is stored at once and pending until confirmed; it
  // counts once, as present, while it is among the patch's creatures.
  const PendingCounts pending = pendingSpawns_.CountsFor(
      patchID, [&present](const std::string& uuid, const std::string& speciesID) {
        return present.Contains(uuid, speciesID);
      });

  if (!decisionClimates_.has_value()) {
    SpeciesClimates& climates = decisionClimates_.emplace();
    climates.reserve(speciesParams_.size());
    for (const auto& [id, params] : speciesParams_) climates.emplace(id, params->Climate);
  }

  SpawnDecision decision = spawnManager_->EvaluateForPatch(
      present, patch, speciesVsCodes_, *decisionClimates_, speciesParams_, pending, speciesOwners_,
      loadedChunks, lastWorldTime_, maxRecords);

  for (const store::EcoEntity& entity : decision.Spawn) {
    pendingSpawns_.Add(entity.UUID, PendingSpawn{entity.SpeciesID, patchID, now});
  }
  for (const auto& [speciesID, count] : decision.Unmade) {
    pendingSpawns_.AddBatch(patchID, speciesID, count, now);
  }
  return decision;
}

const Engine::DecisionPatch* Engine::decisionPatch(const std::string& patchID) {
  // The list is the same object for as long as the store does not change;
  // taken before the lookups below, so what they find is never older than
  // the list it is filed under.
  PatchStore::PatchList list = patchStore_.Snapshot();
  if (list != decisionPatchList_) {
    decisionPatches_.clear();
    decisionPatchList_ = std::move(list);
  }
  if (auto it = decisionPatches_.find(patchID); it != decisionPatches_.end()) return &it->second;
  HabitatPatchPtr patch = patchStore_.Get(patchID);
  if (patch == nullptr) return nullptr;
  DecisionPatch entry;
  entry.holdsAllChunks =
      std::all_of(patch->Chunks.begin(), patch->Chunks.end(), [&](const ChunkPos& chunk) {
        const HabitatPatchPtr holder = patchStore_.GetByChunk(chunk.first, chunk.second);
        return holder != nullptr && holder->ID == patchID;
      });
  entry.patch = std::move(patch);
  return &decisionPatches_.emplace(patchID, std::move(entry)).first->second;
}

void Engine::cleanStalePendingSpawns(std::vector<std::string>& lines) {
  cleanStalePendingSpawns(wallClock_(), lines);
}

void Engine::cleanStalePendingSpawns(std::chrono::system_clock::time_point now,
                                     std::vector<std::string>& lines) {
  const PendingSpawns::Expired expired = pendingSpawns_.ExpireBefore(now - kPendingSpawnLifetime);
  // One line however many expire: a single record keeps its own line.
  if (expired.singleRecord) {
    lines.push_back(fmt::format(
        "Simulation: expiring stale pending spawn uuid={} species={} patch={} (age > 30s)",
        expired.uuid, expired.spawn.speciesID, expired.spawn.patchID));
  } else if (expired.count > 0) {
    lines.push_back(
        fmt::format("Simulation: expiring {} stale pending spawns (age > 30s, patches={})",
                    expired.count, expired.patches));
  }
}

}  // namespace fernmarch::simulation
