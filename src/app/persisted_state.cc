/*
 * Moves state between the database handle and the in-memory stores, one kind at a time and as
 * whole collections. Loading hands records to a store, or to the engine for species, only after
 * that kind's read succeeded, so a failed read leaves the target untouched. Flushing passes a
 * snapshot and write per kind through one helper that times it, logs a failure and tells the
 * observer. Species and terrain are loaded but have no flush step here. Patches need a copying
 * step first, because ticks change them while the flush runs.
 */
#include "app/persisted_state.h"

#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "persist/terrain_record.h"

namespace fernmarch::app {
namespace {

// Logs the count line of a load step that brought at least one record.
void LogCount(util::Logger& logger, size_t count, const char* what) {
  if (count > 0) logger.Logf("Loaded {} {} from database", count, what);
}

}  // namespace

PersistedState::PersistedState(persist::DB& db, store::EntityStore& entityStore,
                               world::RegionStore& regionStore, world::TerrainStore& terrainStore,
                               simulation::Engine& engine, simulation::PatchStore& patchStore,
                               world::ClimateRegionStore& climateStore,
                               store::SettlementStore& settlementStore,
                               store::WorkOrderStore& workOrderStore, util::Logger& logger)
    : db_(db),
      entityStore_(entityStore),
      regionStore_(regionStore),
      terrainStore_(terrainStore),
      engine_(engine),
      patchStore_(patchStore),
      climateStore_(climateStore),
      settlementStore_(settlementStore),
      workOrderStore_(workOrderStore),
      logger_(logger) {}

// Each step keeps its result in the initializer of its `if`, so the records of one kind are freed
// before the next kind is read.
void PersistedState::Load() {
  if (auto species = db_.LoadAllSpeciesConfigs(); !species.ok()) {
    logger_.Logf("Warning: failed to load species configs: {}", species.status().message());
  } else {
    for (persist::SpeciesRecord& record : *species) {
      engine_.LoadSpecies(std::move(record.Params), std::move(record.VsCodes),
                          std::move(record.OwnerModId));
    }
    // The loop moved fields out of the records but removed none of them, so size() is still the
    // number read.
    LogCount(logger_, species->size(), "species configs");
  }

  if (auto entities = db_.LoadAllEntities(); !entities.ok()) {
    logger_.Logf("Warning: failed to load entities: {}", entities.status().message());
  } else {
    // Counted before the move: the moved-from vector may be empty, and LogCount prints nothing for
    // 0, so the line would be lost.
    const size_t count = entities->size();
    entityStore_.LoadFrom(std::move(*entities));
    LogCount(logger_, count, "entities");
  }

  if (auto regions = db_.LoadAllRegions(); !regions.ok()) {
    logger_.Logf("Warning: failed to load regions: {}", regions.status().message());
  } else {
    // Passed without a move, so the records stay here and can be counted afterwards.
    regionStore_.LoadFrom(*regions);
    LogCount(logger_, regions->size(), "regions");
  }

  if (auto terrain = db_.LoadAllTerrain(); !terrain.ok()) {
    logger_.Logf("Warning: failed to load terrain: {}", terrain.status().message());
  } else {
    const size_t count = terrain->size();
    for (persist::TerrainRecord& record : *terrain) {
      // Every record is used up by the conversion to a node; the vector itself is not touched
      // again.
      terrainStore_.Restore(persist::NodeFromTerrainRecord(std::move(record)));
    }
    LogCount(logger_, count, "terrain records");
  }

  if (auto climate = db_.LoadAllClimateRegions(); !climate.ok()) {
    logger_.Logf("Warning: failed to load climate regions: {}", climate.status().message());
  } else {
    const size_t count = climate->size();
    for (world::ClimateRegion& region : *climate) climateStore_.Restore(std::move(region));
    LogCount(logger_, count, "climate regions");
  }

  if (auto patches = db_.LoadAllPatches(); !patches.ok()) {
    logger_.Logf("Warning: failed to load patches: {}", patches.status().message());
  } else {
    size_t added = 0;
    for (simulation::HabitatPatch& patch : *patches) {
      // Add can refuse a patch, so the log line counts the accepted ones: 40 read with 2 refused
      // gives 38.
      if (patchStore_.Add(std::move(patch)).ok()) ++added;
    }
    LogCount(logger_, added, "habitat patches");
  }

  if (auto settlements = db_.LoadAllSettlements(); !settlements.ok()) {
    logger_.Logf("Warning: failed to load settlements: {}", settlements.status().message());
  } else {
    const size_t count = settlements->size();
    settlementStore_.ReplaceAll(std::move(*settlements));
    LogCount(logger_, count, "settlements");
  }

  // The work-order load logs "Loaded %d work orders from database" itself,
  // also for none, so this step adds no count line of its own.
  if (auto orders = db_.LoadAllWorkOrders(); !orders.ok()) {
    logger_.Logf("Warning: failed to load work orders: {}", orders.status().message());
  } else {
    workOrderStore_.LoadFrom(std::move(*orders));
  }
}

std::vector<simulation::HabitatPatch> PersistedState::copyPatches() const {
  // The stored patches, kept alive by their pointers. What a tick changes
  // (populations, capacities, pressure, last tick time) is copied under the
  // engine's lock held shared, so no tick runs meanwhile; the rest of a
  // stored patch never changes and is copied after the lock is released.
  const std::vector<simulation::HabitatPatchPtr> stored = engine_.AllPatches();
  // Finds a patch's index in `stored` from its address. This relies on VisitPatches passing the
  // stored objects themselves. The pointers in `stored` keep those objects alive, so no new patch
  // can reuse an address during the pass.
  std::unordered_map<const simulation::HabitatPatch*, size_t> slot;
  slot.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) slot.emplace(stored[i].get(), i);
  // The tick-dependent values of one patch. `seen` tells a patch the pass reached from one it did
  // not, which zero or empty values could not show.
  struct Changing {
    bool seen = false;
    simulation::SpeciesValues populations, carryingCaps, huntingPressure;
    double lastTickTime = 0;
  };
  // Runs parallel to `stored`: index i describes the same patch in both. It is sized before the
  // pass so that the vector itself need not grow under the lock.
  std::vector<Changing> changing(stored.size());
  // Joins the list with what the engine holds now. With A, B, C listed, B then removed and D
  // added, the pass fills slots 0 and 2 and skips D, so the result is A and C.
  engine_.VisitPatches([&](const simulation::HabitatPatch& patch) {
    auto it = slot.find(&patch);
    if (it == slot.end()) return;  // Added after the list was taken: next flush.
    Changing& c = changing[it->second];
    c.seen = true;
    c.populations = patch.Populations;
    c.carryingCaps = patch.CarryingCaps;
    c.huntingPressure = patch.HuntingPressure;
    c.lastTickTime = patch.LastTickTime;
  });
  std::vector<simulation::HabitatPatch> patches;
  patches.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    if (!changing[i].seen) continue;  // Removed before the pass.
    const simulation::HabitatPatch& p = *stored[i];
    // The reference stays valid while it is filled, since nothing is appended before the next
    // round. A field added to HabitatPatch has to be copied here too, or in the locked pass if
    // ticks change it; otherwise it is flushed with its default value.
    simulation::HabitatPatch& copy = patches.emplace_back();
    copy.ID = p.ID;
    copy.HabitatType = p.HabitatType;
    copy.Chunks = p.Chunks;
    copy.AvgTemperature = p.AvgTemperature;
    copy.AvgRainfall = p.AvgRainfall;
    copy.AvgForest = p.AvgForest;
    copy.Neighbors = p.Neighbors;
    copy.ExploredFraction = p.ExploredFraction;
    // Moving is fine here: `changing` is local and each slot is read once.
    copy.Populations = std::move(changing[i].populations);
    copy.CarryingCaps = std::move(changing[i].carryingCaps);
    copy.HuntingPressure = std::move(changing[i].huntingPressure);
    copy.LastTickTime = changing[i].lastTickTime;
  }
  return patches;
}

void PersistedState::FlushAll() {
  // Runs one step: `write` takes the snapshot and writes it; a failure is
  // logged as `warning` and the next step runs.
  auto step = [&](std::string_view kind, const char* warning,
                  const std::function<util::Status()>& write) {
    // The clock starts before `write` because the snapshot is taken inside it; a slow copy counts
    // towards the step's time.
    const auto start = std::chrono::steady_clock::now();
    const util::Status status = write();
    if (!status.ok()) logger_.Logf("Warning: {}: {}", warning, status.message());
    // The observer is optional, and calling an empty std::function would throw. It runs after
    // failures as well, with ok false.
    if (observer_) observer_(kind, std::chrono::steady_clock::now() - start, status.ok());
  };
  // The snapshot expression sits inside the lambda, so each store is read when its own step
  // begins. The six kinds are therefore snapshots of slightly different moments, not one common
  // point in time.
  step("entities", "entity flush failed", [&] { return db_.FlushEntities(entityStore_.All()); });
  step("regions", "region flush failed", [&] { return db_.FlushRegions(regionStore_.All()); });
  step("patches", "patch flush failed", [&] { return db_.FlushPatches(copyPatches()); });
  step("climate_regions", "climate region flush failed",
       [&] { return db_.FlushClimateRegions(climateStore_.All()); });
  step("settlements", "settlement flush failed",
       [&] { return db_.FlushSettlements(settlementStore_.All()); });
  step("work_orders", "work order flush failed",
       [&] { return db_.FlushWorkOrders(workOrderStore_.All()); });
}

}  // namespace fernmarch::app
