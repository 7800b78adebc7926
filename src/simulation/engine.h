#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simulation/habitat_patch.h"
#include "simulation/herd_registry.h"
#include "simulation/home_manager.h"
#include "simulation/lifecycle_notices.h"
#include "simulation/patch_store.h"
#include "simulation/pending_spawns.h"
#include "simulation/population_history.h"
#include "simulation/spawn_manager.h"
#include "simulation/species.h"
#include "util/random.h"

namespace fernmarch::util {
class Logger;
}  // namespace fernmarch::util

namespace fernmarch::store {
class EntityStore;
class EventLog;
}  // namespace fernmarch::store

namespace fernmarch::world {
class TerrainStore;
}  // namespace fernmarch::world

namespace fernmarch::simulation {

class MigrationEngine;
class PatchStore;
struct TickState;

// Seeds for the generators the engine owns. Unset seeds are drawn when the
// engine is built: the spawn generator from the wall clock in nanoseconds,
// the breeding generator from the operating system's random source. Tests
// fix them to get repeatable runs. `wallClock` dates and expires pending
// spawns; unset, it is std::chrono::system_clock::now. Tests move it by hand.
// `onTick`, when set, receives the figures of every tick that ran (metrics),
// on the ticking thread after the engine's lock is released; it must not
// block for long. `maxCreatures` is the most creatures the entity store may
// hold before births and spawn decisions stop adding any. `maxSpecies` is
// the most species the registry holds; RegisterSpecies refuses new ones
// beyond it.
struct TickReport;
struct EngineOptions {
  static constexpr int64_t kDefaultMaxCreatures = 250000;

  std::optional<uint64_t> spawnSeed;
  std::optional<uint64_t> breedingSeed;
  std::function<std::chrono::system_clock::time_point()> wallClock = {};
  std::function<void(const TickReport&)> onTick = {};
  int64_t maxCreatures = kDefaultMaxCreatures;
  static constexpr size_t kDefaultMaxSpecies = 65536;
  size_t maxSpecies = kDefaultMaxSpecies;
};

// What one simulation tick did.
struct TickReport {
  // The tick's work, from taking the engine's lock to releasing it.
  std::chrono::nanoseconds duration{0};
  // Patches whose populations were stepped (not those only stamped or not
  // behind the tick's time).
  int patchesStepped = 0;
};

// Three fresh maps with the registry's entries. The records and code lists
// they point to are the registry's own and read-only.
struct SpeciesSnapshotMaps {
  SpeciesParamsMap params;
  SpeciesCodesMap codes;
  SpeciesOwnersMap owners;
};

// The simulation engine: owns the species registry, the pending spawns, the
// population-model switch, the simulation clocks, the breeding generator, the
// home manager, the herd registry and the migration engine, and reaches the
// shared stores (patches, entities, events, terrain) through references
// handed to the constructor.
//
// Safe for concurrent use. mu_ guards the registry and, while it is held
// exclusively (registration, Clear, the tick, spawn decisions, deaths and
// kills), the contents of every patch. Species records are shared read-only
// and never change once registered. Lock order: mu_, then the patch store's,
// the home manager's, the herd registry's, the lifecycle notices' or the
// population history's lock,
// then the entity store's.
class Engine {
 public:
  // ---- Construction -------------------------------------------------------

  // The stores and the logger must outlive the engine. The registry starts
  // empty, the predator-prey model off, both clocks at 0. Migration events
  // go to `eventLog`.
  Engine(PatchStore& patchStore, store::EntityStore& entityStore, store::EventLog& eventLog,
         world::TerrainStore& terrainStore, util::Logger& logger, EngineOptions options = {});
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Species registry (engine.cc) ---------------------------------------

  // Registers `params` under params.SpeciesID with its game entity codes and
  // owning mod, replacing any species of that id in all three maps. A
  // non-empty PreysOn turns the predator-prey model on for good (until
  // Clear). Logs one "Simulation: registered species ..." line. Returns
  // false, changing and logging nothing, for a new id when the registry
  // holds EngineOptions::maxSpecies species; a known id is always replaced.
  bool RegisterSpecies(SpeciesParams params, std::vector<WeightedCode> codes,
                       std::string ownerModId);
  // Same as RegisterSpecies without the log line and without the bound (what
  // was stored is taken as it is); used to restore stored species.
  void LoadSpecies(SpeciesParams params, std::vector<WeightedCode> codes, std::string ownerModId);
  // True when at least one species is registered.
  bool HasSpecies() const;
  // Number of registered species.
  size_t SpeciesCount() const;
  // Number of spawns handed out and awaiting confirmation.
  size_t PendingSpawnCount() const;
  // Fresh maps with the registry's current entries; later registrations do
  // not change them. The records and code lists are shared and read-only.
  SpeciesSnapshotMaps SpeciesSnapshot() const;
  // True once a species with prey has been registered since construction or
  // the last Clear.
  bool UsePredationModel() const;
  // World time of the latest tick (0 before the first).
  double LastWorldTime() const;
  // World time of the last migration pass (0 for none yet).
  double LastMigrationTime() const;
  // Forgets every species, code list, owner and pending spawn, switches the
  // predator-prey model off, resets the migration clock and empties the patch
  // store, the home manager, the herd registry, the lifecycle notices and the
  // population history. The latest
  // tick time is kept. Used when the game world changes identity.
  void Clear();

  // ---- Patches (engine.cc) ------------------------------------------------

  // These six take only the patch store's own lock, never mu_. The patches
  // they hand out are the stored records: read their populations, capacities
  // and pressures only inside VisitPatches or under mu_.
  // True when the patch store holds at least one patch.
  bool HasPatches() const;
  // Number of stored patches.
  int PatchCount() const;
  // Every stored patch, in no fixed order.
  std::vector<HabitatPatchPtr> AllPatches() const;
  // The patch holding the chunk, or null when no patch does.
  HabitatPatchPtr GetPatchByChunk(int32_t chunkX, int32_t chunkZ) const;
  // PatchStore::CoveredChunks of the climate region.
  int CoveredChunks(int32_t regionX, int32_t regionZ) const;
  // PatchStore::Snapshot: every stored patch as one shared list, the same
  // list object until a patch is added, replaced or removed.
  PatchStore::PatchList PatchSnapshot() const;
  // Calls `fn` once for every stored patch, in no fixed order, while holding
  // mu_ shared, so no tick changes a patch during the pass. `fn` reads and
  // copies out only; it must not call back into the engine.
  void VisitPatches(const std::function<void(const HabitatPatch&)>& fn) const;
  // The same pass over only the patches holding at least one chunk (x, z)
  // with minX <= x <= maxX and minZ <= z <= maxZ. A box of no more chunks
  // than there are patches is looked up in the patch store's chunk index, so
  // a small box costs what it covers, not what the store holds.
  void VisitPatchesInChunkBox(int64_t minX, int64_t minZ, int64_t maxX, int64_t maxZ,
                              const std::function<void(const HabitatPatch&)>& fn) const;

  // ---- Simulation tick (engine_tick.cc) -----------------------------------

  // Advances the simulation to `worldTime` (hours), holding mu_ exclusively
  // throughout: expires stale pending spawns, decays hunting pressure,
  // recomputes every patch's capacities and steps its populations over the
  // time since its last step (a species whose capacity in a patch is not
  // above 0 gets no entry there), then runs migration, the lifecycle and breeding
  // passes and the home pass (all on every tick, even when time did not
  // advance). A patch seen for the first time is only stamped;
  // a patch whose last step is not earlier than `worldTime` is left alone.
  // A predator-prey gap is stepped hour by hour up to 100 years; a longer
  // one steps its last 100 years and the tick logs one line about it.
  // Bound on the lock: one tick takes at most kMaxCatchUpStepsPerTick
  // (2^21) predator-prey catch-up steps over all patches together; a patch
  // whose catch-up does not fit is stepped through the hours that do, or
  // left alone when none do, its LastTickTime then behind `worldTime`, and
  // the next tick goes on from it first (one line is logged when patches
  // fall behind and one when they have caught up). Hunting pressure decays
  // over the hours a patch is stepped through. Everything else a tick does
  // costs in proportion to the patches and the species that live in them
  // (and the creatures of the individual passes).
  // Ends by recording every patch's populations in the population history.
  // Does nothing when `worldTime` is not finite.
  void TickAllPatches(double worldTime);

  // ---- Spawn decisions, confirmations, deaths and kills (engine_spawn.cc) -

  // Holding mu_ exclusively: decides what to spawn and despawn in the loaded
  // part of patch `patchID` (`loadedChunks` of its chunks loaded) and records
  // every decided spawn as pending, dated by the wall clock, until
  // ConfirmSpawn or expiry 30 s later (checked here and by the tick). Makes
  // no creature beyond the creature limit. A pending spawn whose creature is
  // already among the patch's entities counts once, as present. Creature
  // records are made for the first `maxRecords` spawns only (what the caller
  // can hand out); the rest of the deficit is pending by count
  // (SpawnDecision::Unmade), counted against later deficits of the patch
  // until it expires like the others. Stores nothing: the caller adds the
  // spawns and removes the despawns. An unknown patch gives an empty
  // decision.
  SpawnDecision GetPatchSpawnDecisions(const std::string& patchID, int loadedChunks,
                                       int64_t maxRecords = SpawnManager::kNoRecordLimit);

  // ---- Confirmations, deaths and kills (engine_reports.cc) ----
  // Each holds mu_ exclusively for its whole body and logs after releasing
  // it. An unknown patch, chunk or population entry changes and logs nothing.

  // Forgets the pending spawn of `uuid`, whether the game confirmed or
  // rejected it; an unknown uuid is ignored.
  void ConfirmSpawn(const std::string& uuid);
  // A creature of `speciesID` died in the chunk: lowers the species'
  // population in the patch holding the chunk by 1, never below the
  // registered species' MinPop (0 for an unregistered one) nor below 0.
  void ReportDeath(const std::string& speciesID, int32_t chunkX, int32_t chunkZ);
  // A player killed a creature of `speciesID` in the chunk: raises the
  // species' hunting pressure in the patch by 1 / max(K, 1), capped at 1,
  // where K is the patch's capacity for it, or the registered CarryingCap
  // when that capacity is below 1. Populations are left alone.
  void ReportPlayerKill(const std::string& speciesID, int32_t chunkX, int32_t chunkZ);

  // ---- Owned components ---------------------------------------------------

  // The engine's home manager (mirroring into the entity store). It lives as
  // long as the engine and has its own lock; Clear empties it.
  simulation::HomeManager& HomeManager() { return *homeManager_; }
  // The engine's herd registry. It lives as long as the engine and has its own
  // lock; Clear empties it (herd ids keep counting).
  simulation::HerdRegistry& HerdRegistry() { return *herdRegistry_; }
  // The births and old-age deaths of the lifecycle passes not yet told to the
  // game. It lives as long as the engine and has its own lock; Clear empties
  // it.
  simulation::LifecycleNotices& LifecycleNotices() { return *lifecycleNotices_; }
  // The recent populations per patch and species and the world totals, one
  // sample at the end of every tick, dated by the wall clock (Unix seconds).
  // It lives as long as the engine and has its own lock; Clear empties it.
  const simulation::PopulationHistory& PopulationHistory() const { return *populationHistory_; }

 private:
  friend class EngineTestPeer;

  // Registers under mu_ held exclusively; shared by RegisterSpecies and
  // LoadSpecies.
  void registerLocked(SpeciesParams params, std::vector<WeightedCode> codes,
                      std::string ownerModId);
  // Forgets the pending spawns created more than 30 seconds (wall clock) ago
  // and adds one line about them to `lines` (the record's own line when a
  // single record expired, else a count), for the caller to log once it has
  // released mu_. Requires mu_ held exclusively; called by the tick and by
  // every spawn decision.
  void cleanStalePendingSpawns(std::vector<std::string>& lines);
  // The same as of wall-clock time `now`.
  void cleanStalePendingSpawns(std::chrono::system_clock::time_point now,
                               std::vector<std::string>& lines);
  // GetPatchSpawnDecisions under mu_, which it takes; lines to log go to
  // `lines`.
  SpawnDecision decideLocked(const std::string& patchID, int loadedChunks, int64_t maxRecords,
                             std::vector<std::string>& lines);
  // The decision entry of patch `patchID`, made on first use; null for an
  // unknown patch. Requires mu_ held exclusively.
  struct DecisionPatch;
  const DecisionPatch* decisionPatch(const std::string& patchID);
  // A line the tick logs once it has released mu_, so that no write to the
  // log happens while every other engine call waits. Requires mu_ held
  // exclusively.
  template <typename... Args>
  void logAfterTick(fmt::format_string<Args...> format, Args&&... args) {
    tickLog_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }

  // ---- Lifecycle and breeding (engine_lifecycle.cc, engine_breeding.cc) ----
  // Called by the tick after migration, in this order, with mu_ held
  // exclusively. Only creatures of registered species with a lifecycle are
  // touched; each pass copies out of the entity store, through Select, only
  // the creatures it may act on (none when no registered species has a
  // lifecycle) and changes the store through Update, Add and Remove. Patch
  // populations are left alone.
  // Each newborn and each death of old age is also queued in the lifecycle
  // notices.

  // Backdates creatures of unknown age to one day past maturity, sets every
  // age stage, removes creatures past their lifespan together with their
  // home, and sends adults without a home seeking 7 days past maturity.
  void tickLifecycle(double worldTime);
  // In each species' breeding months (every month for an empty list), pairs
  // its adults and elders that are not carrying, candidate l with l + h, and
  // adds each pair's litter next to the first; stops at 1.5 CarryingCap.
  // A species with a CarryingCap below 1 does not breed. Where the first of a
  // pair stands, the species never grows past 1.5 times its capacity there:
  // the patch's CarryingCaps entry for it (0 when it has none), or its
  // CarryingCap outside every patch. Litters are cut to fit, and to the
  // creature limit; a pair with no room does not breed.
  void tickBreeding(double worldTime, int month);
  // How many more creatures the entity store may take under the creature
  // limit. When that is none, queues "Simulation: creature limit ..." once,
  // until there is room again. Requires mu_ held exclusively; the line is
  // logged by the caller once it has released mu_ (see takeLimitLine).
  int64_t creatureRoom();
  // The creature-limit line queued by creatureRoom, if any.
  std::optional<std::string> takeLimitLine();

  // Constant after construction.
  PatchStore& patchStore_;
  store::EntityStore& entityStore_;
  util::Logger& logger_;
  // Seed of the spawn manager's generator.
  const uint64_t spawnSeed_;
  // See EngineOptions::maxCreatures.
  const int64_t maxCreatures_;
  // See EngineOptions::maxSpecies.
  const size_t maxSpecies_;
  // Dates pending spawns; see EngineOptions::wallClock.
  const std::function<std::chrono::system_clock::time_point()> wallClock_;
  // See EngineOptions::onTick; may be empty.
  const std::function<void(const TickReport&)> onTick_;
  // Owned components, created in the constructor. The spawn manager has no
  // lock of its own: it is used only under mu_ held exclusively.
  const std::unique_ptr<SpawnManager> spawnManager_;
  // Owned components, each with its own lock, created in the constructor.
  const std::unique_ptr<simulation::HomeManager> homeManager_;
  const std::unique_ptr<simulation::HerdRegistry> herdRegistry_;
  const std::unique_ptr<simulation::LifecycleNotices> lifecycleNotices_;
  const std::unique_ptr<simulation::PopulationHistory> populationHistory_;
  // Owned, over the patch store and the event log; used only under mu_ held
  // exclusively (by the tick).
  const std::unique_ptr<MigrationEngine> migrationEngine_;

  mutable std::shared_mutex mu_;
  // State below is guarded by mu_.
  SpeciesParamsMap speciesParams_;
  SpeciesCodesMap speciesVsCodes_;
  SpeciesOwnersMap speciesOwners_;
  // Spawns awaiting confirmation.
  PendingSpawns pendingSpawns_;
  // What spawn decisions know of the patches they were asked about, valid
  // while the patch store hands out the list `decisionPatchList_` (so
  // emptied whenever a patch is added, replaced or removed): each patch and
  // whether the store's chunk index gives it every chunk it lists. At most
  // one entry per stored patch.
  struct DecisionPatch {
    HabitatPatchPtr patch;
    bool holdsAllChunks = false;
  };
  PatchStore::PatchList decisionPatchList_;
  std::unordered_map<std::string, DecisionPatch> decisionPatches_;
  // The climate range of every registered species, for spawn decisions;
  // made on first use after a registration or Clear.
  std::optional<SpeciesClimates> decisionClimates_;
  bool usePredationModel_ = false;
  double lastMigrationTime_ = 0;
  double lastWorldTime_ = 0;
  // Counts the changes of the registry (and of the model switch), so that
  // the tick knows when to plan its species anew.
  uint64_t registryVersion_ = 0;
  // What the tick keeps from one tick to the next (engine_tick.cc): the
  // registered species as it plans them and the patches' cells. Made by the
  // first tick.
  struct TickStateDeleter {
    void operator()(TickState* state) const;
  };
  std::unique_ptr<TickState, TickStateDeleter> tickState_;
  // Lines of the running tick, logged after it releases mu_.
  std::vector<std::string> tickLog_;
  // True from the moment creatureRoom found no room until it finds some.
  bool creatureLimitReached_ = false;
  std::optional<std::string> limitLine_;
  // Draws for breeding; used only under mu_ held exclusively.
  util::Random breedingRandom_;
};

}  // namespace fernmarch::simulation
