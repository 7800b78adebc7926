#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "persist/db.h"
#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/settlement_store.h"
#include "store/work_order_store.h"
#include "util/logger.h"
#include "world/climate_region_store.h"
#include "world/region_store.h"
#include "world/terrain_store.h"

namespace fernmarch::app {

// The in-memory state's backing copy in the database: Load fills the stores
// once at start, FlushAll writes six of them back whole.
//
// Holds references only; everything it is handed outlives it. Load runs
// before any other task touches the stores. FlushAll runs on the flush task
// beside the bridge's calls: it takes each store's snapshot (the patches
// copied under the engine's lock held shared) and then writes it with no
// lock of the program held. Neither ever fails: each step that fails logs
// its warning and the next step runs. A kind whose load failed is not
// flushed until it loads (the database handle refuses it, see persist::DB).
class PersistedState {
 public:
  PersistedState(persist::DB& db, store::EntityStore& entityStore, world::RegionStore& regionStore,
                 world::TerrainStore& terrainStore, simulation::Engine& engine,
                 simulation::PatchStore& patchStore, world::ClimateRegionStore& climateStore,
                 store::SettlementStore& settlementStore, store::WorkOrderStore& workOrderStore,
                 util::Logger& logger);

  // Loads species, entities, regions, terrain, climate regions, patches,
  // settlements and work orders, in that order, logging a count line for each
  // kind with at least one record.
  void Load();
  // Flushes entities, regions, patches, climate regions, settlements and work
  // orders, in that order; logs only the failures.
  void FlushAll();

  // Told of every flush step: its kind ("entities", "regions", "patches",
  // "climate_regions", "settlements", "work_orders"), how long it took,
  // snapshot included, and whether it succeeded. Set once, before FlushAll
  // runs on another thread.
  using FlushObserver =
      std::function<void(std::string_view kind, std::chrono::nanoseconds duration, bool ok)>;
  void SetFlushObserver(FlushObserver observer) { observer_ = std::move(observer); }

 private:
  // Copies of the stored patches; holds the engine's lock shared only while
  // copying what a tick changes.
  std::vector<simulation::HabitatPatch> copyPatches() const;

  // Constant after construction.
  persist::DB& db_;
  store::EntityStore& entityStore_;
  world::RegionStore& regionStore_;
  world::TerrainStore& terrainStore_;
  simulation::Engine& engine_;
  simulation::PatchStore& patchStore_;
  world::ClimateRegionStore& climateStore_;
  store::SettlementStore& settlementStore_;
  store::WorkOrderStore& workOrderStore_;
  util::Logger& logger_;

  // Set before the flush task starts; read only by FlushAll.
  FlushObserver observer_;
};

}  // namespace fernmarch::app
