/*
 * Keeps the species registry and gives access to the patches, with a shared mutex separating
 * readers from writers. Registration goes through one helper that requires the exclusive lock,
 * writes three maps under the same id and invalidates what was derived from them, so the tick and
 * the spawn decisions pick up the change. Patch getters pass straight to the patch store, while
 * the two visiting methods also hold the mutex shared so that patch contents stay still during the
 * callbacks. Log lines are built first and written, or handed to the caller, outside the critical
 * section.
 */
#include "simulation/engine.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "simulation/migration_engine.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "util/logger.h"

namespace fernmarch::simulation {

// Members are initialised in the order the header declares them, not the order written here. The
// spawn manager reads entityStore_ and spawnSeed_, and the migration engine reads patchStore_, so
// those must stay declared earlier. A negative maxCreatures becomes 0, which leaves no room for
// any creature.
Engine::Engine(PatchStore& patchStore, store::EntityStore& entityStore, store::EventLog& eventLog,
               world::TerrainStore& terrainStore, util::Logger& logger, EngineOptions options)
    : patchStore_(patchStore),
      entityStore_(entityStore),
      logger_(logger),
      spawnSeed_(options.spawnSeed.value_or(util::Random::WallClockSeed())),
      maxCreatures_(std::max<int64_t>(0, options.maxCreatures)),
      maxSpecies_(options.maxSpecies),
      wallClock_(options.wallClock ? std::move(options.wallClock)
                                   : std::function<std::chrono::system_clock::time_point()>(
                                         [] { return std::chrono::system_clock::now(); })),
      onTick_(std::move(options.onTick)),
      spawnManager_(std::make_unique<SpawnManager>(entityStore_, &terrainStore, spawnSeed_)),
      homeManager_(std::make_unique<simulation::HomeManager>(&entityStore_)),
      herdRegistry_(std::make_unique<simulation::HerdRegistry>()),
      lifecycleNotices_(std::make_unique<simulation::LifecycleNotices>()),
      populationHistory_(std::make_unique<simulation::PopulationHistory>()),
      migrationEngine_(std::make_unique<MigrationEngine>(patchStore_, &eventLog)),
      breedingRandom_(options.breedingSeed.value_or(util::Random::RandomSeed())) {}

// Defined here because the header only forward-declares MigrationEngine, and destroying its
// unique_ptr needs the complete type.
Engine::~Engine() = default;

// ---- Species registry -------------------------------------------------------

void Engine::registerLocked(SpeciesParams params, std::vector<WeightedCode> codes,
                            std::string ownerModId) {
  // Copied first, since `params` is moved from below and the id is still needed as the key of all
  // three maps.
  const std::string id = params.SpeciesID;
  // Only ever switched on here: replacing the last predator with a species without prey leaves the
  // model on.
  if (!params.PreysOn.empty()) usePredationModel_ = true;
  ++registryVersion_;
  // A new record replaces the pointer instead of editing the old one, so holders of an earlier
  // snapshot keep reading unchanged data.
  speciesParams_[id] = std::make_shared<const SpeciesParams>(std::move(params));
  speciesVsCodes_[id] = std::make_shared<const std::vector<WeightedCode>>(std::move(codes));
  speciesOwners_[id] = std::move(ownerModId);
  // The climate ranges are derived from the registry, so the next spawn decision has to rebuild
  // them.
  decisionClimates_.reset();
}

bool Engine::RegisterSpecies(SpeciesParams params, std::vector<WeightedCode> codes,
                             std::string ownerModId) {
  // Everything the log line needs is taken before the values move into the
  // registry; the line is written after mu_ is released.
  const std::string line = fmt::format(
      "Simulation: registered species {} (r={:.2f}, K={:.0f}, code={}, codes={}, owner={}, "
      "predation={})",
      params.SpeciesID, params.GrowthRate, params.CarryingCap,
      codes.empty() ? std::string() : codes.front().Code, codes.size(), ownerModId,
      params.PreysOn.size());
  {
    std::unique_lock lock(mu_);
    // Tested under the same lock as the insertion, so two concurrent calls cannot both take the
    // last place. With maxSpecies 2 and species a and b stored, c is refused but a new version of
    // a goes through.
    if (speciesParams_.size() >= maxSpecies_ && !speciesParams_.contains(params.SpeciesID)) {
      return false;
    }
    registerLocked(std::move(params), std::move(codes), std::move(ownerModId));
  }
  logger_.Log(line);
  return true;
}

void Engine::LoadSpecies(SpeciesParams params, std::vector<WeightedCode> codes,
                         std::string ownerModId) {
  std::unique_lock lock(mu_);
  registerLocked(std::move(params), std::move(codes), std::move(ownerModId));
}

bool Engine::HasSpecies() const {
  std::shared_lock lock(mu_);
  return !speciesParams_.empty();
}

size_t Engine::SpeciesCount() const {
  std::shared_lock lock(mu_);
  return speciesParams_.size();
}

size_t Engine::PendingSpawnCount() const {
  std::shared_lock lock(mu_);
  return pendingSpawns_.RecordCount();
}

SpeciesSnapshotMaps Engine::SpeciesSnapshot() const {
  std::shared_lock lock(mu_);
  // All three maps are copied under one lock, so they describe the same moment and agree on their
  // ids.
  return SpeciesSnapshotMaps{speciesParams_, speciesVsCodes_, speciesOwners_};
}

bool Engine::UsePredationModel() const {
  std::shared_lock lock(mu_);
  return usePredationModel_;
}

double Engine::LastWorldTime() const {
  std::shared_lock lock(mu_);
  return lastWorldTime_;
}

double Engine::LastMigrationTime() const {
  std::shared_lock lock(mu_);
  return lastMigrationTime_;
}

int64_t Engine::creatureRoom() {
  const int64_t count = static_cast<int64_t>(entityStore_.Count());
  // The store can hold more than the limit, hence the floor at 0: with a limit of 100, 97
  // creatures leave room for 3 and 105 leave 0.
  const int64_t room = std::max<int64_t>(0, maxCreatures_ - count);
  if (room > 0) {
    creatureLimitReached_ = false;
  } else if (!creatureLimitReached_) {
    // The flag limits the message to one per stretch without room, even though breeding asks again
    // for every pair.
    creatureLimitReached_ = true;
    limitLine_ = fmt::format(
        "Simulation: creature limit of {} reached ({} stored); no births or spawns until "
        "creatures leave (flag -max-creatures)",
        maxCreatures_, count);
  }
  return room;
}

std::optional<std::string> Engine::takeLimitLine() {
  std::optional<std::string> line;
  // Swapping with an empty optional also empties the member, so each queued line is handed out
  // once.
  line.swap(limitLine_);
  return line;
}

void Engine::Clear() {
  std::unique_lock lock(mu_);
  speciesParams_ = {};
  speciesVsCodes_ = {};
  speciesOwners_ = {};
  pendingSpawns_.Clear();
  decisionPatchList_ = nullptr;
  decisionPatches_ = {};
  decisionClimates_.reset();
  usePredationModel_ = false;
  // Counted up rather than set back to 0, so the version cannot match one that the tick has
  // already seen.
  ++registryVersion_;
  lastMigrationTime_ = 0;
  // lastWorldTime_ is kept: spawn evaluation keeps dating creatures from the
  // latest tick.
  patchStore_.Clear();
  // These components take their own locks while mu_ is held, which follows the lock order given in
  // the header.
  homeManager_->Clear();
  herdRegistry_->Clear();
  lifecycleNotices_->Clear();
  populationHistory_->Clear();
}

// ---- Patches ----------------------------------------------------------------

bool Engine::HasPatches() const { return PatchCount() > 0; }

int Engine::PatchCount() const { return patchStore_.Count(); }

std::vector<HabitatPatchPtr> Engine::AllPatches() const { return patchStore_.All(); }

HabitatPatchPtr Engine::GetPatchByChunk(int32_t chunkX, int32_t chunkZ) const {
  return patchStore_.GetByChunk(chunkX, chunkZ);
}

int Engine::CoveredChunks(int32_t regionX, int32_t regionZ) const {
  return patchStore_.CoveredChunks(regionX, regionZ);
}

PatchStore::PatchList Engine::PatchSnapshot() const { return patchStore_.Snapshot(); }

// `fn` runs with mu_ held, and a thread that locks a std::shared_mutex it already holds has
// undefined behaviour, so even a read-only getter that takes mu_ is off limits inside it.
void Engine::VisitPatches(const std::function<void(const HabitatPatch&)>& fn) const {
  std::shared_lock lock(mu_);
  const PatchStore::PatchList snapshot = patchStore_.Snapshot();
  for (const auto& patch : *snapshot) fn(*patch);
}

void Engine::VisitPatchesInChunkBox(int64_t minX, int64_t minZ, int64_t maxX, int64_t maxZ,
                                    const std::function<void(const HabitatPatch&)>& fn) const {
  // Chunks beyond the int32 grid hold no patch.
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  // After clamping, the casts to int32_t below lose nothing and the side lengths cannot overflow
  // int64_t.
  minX = std::max(minX, kLow);
  minZ = std::max(minZ, kLow);
  maxX = std::min(maxX, kHigh);
  maxZ = std::min(maxZ, kHigh);
  // Catches inverted boxes and those wholly off the grid: a minX of 3000000000 stays above the
  // clamped maxX of 2147483647.
  if (minX > maxX || minZ > maxZ) return;

  std::shared_lock lock(mu_);
  // Both bounds are inclusive, and a patch that lists no chunks never matches.
  const auto inBox = [&](const HabitatPatch& patch) {
    return std::any_of(patch.Chunks.begin(), patch.Chunks.end(), [&](const ChunkPos& chunk) {
      return minX <= chunk.first && chunk.first <= maxX && minZ <= chunk.second &&
             chunk.second <= maxZ;
    });
  };
  // Looking a chunk up costs about as much as testing one patch's chunks.
  const double area = static_cast<double>(maxX - minX + 1) * static_cast<double>(maxZ - minZ + 1);
  // The area is a double because the full grid has 2^64 chunks, too many for int64_t. A box of 4
  // by 5 chunks is looked up when there are 50 patches, but with 10 patches the list is scanned
  // instead.
  if (area <= static_cast<double>(patchStore_.Count())) {
    for (const HabitatPatchPtr& patch :
         patchStore_.InChunkBox(static_cast<int32_t>(minX), static_cast<int32_t>(minZ),
                                static_cast<int32_t>(maxX), static_cast<int32_t>(maxZ))) {
      fn(*patch);
    }
    return;
  }
  const PatchStore::PatchList snapshot = patchStore_.Snapshot();
  for (const HabitatPatchPtr& patch : *snapshot) {
    if (inBox(*patch)) fn(*patch);
  }
}

}  // namespace fernmarch::simulation
