#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "persist/species_record.h"
#include "persist/terrain_record.h"
#include "simulation/habitat_patch.h"
#include "simulation/species.h"
#include "store/eco_entity.h"
#include "store/event.h"
#include "store/settlement.h"
#include "store/work_order.h"
#include "util/logger.h"
#include "util/status.h"
#include "world/climate_region.h"
#include "world/region.h"

namespace fernmarch::persist {

class ConnectionPool;

// The handle of the PostgreSQL database that backs the in-memory state: one
// pool of connections, the schema migration, the world identity row, the
// purge, and the load and flush of every kind of stored record.
//
// Safe for concurrent use: each statement, and each flush transaction, takes
// a pooled connection of its own for its duration. No store's or engine's
// lock is held by anything here: callers hand in copies and get fresh lists
// back. Every value reaches the server as a positional parameter or as COPY
// data; no outside text ever becomes SQL.
//
// A kind whose full load failed is not flushed until a load of it succeeds
// or PurgeAll empties the tables: its store did not get the stored rows, and
// a flush would replace them with what little the store holds (the flush
// returns FailedPrecondition instead).
class DB {
 public:
  // Opens the pool with `connString` (handed unchanged to libpq) and pings
  // the server by opening the first connection. Logs "Persist: connected to
  // PostgreSQL". Fails with the client's message.
  static util::StatusOr<std::unique_ptr<DB>> Connect(const std::string& connString,
                                                     util::Logger& logger);
  // Closes the pool if Close was not called.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Waits for the connections in use, closes them all and logs "Persist:
  // connection closed". Later calls fail. Called once, at shutdown.
  void Close();

  // ---- Schema, world identity and purge (db.cc) --------------------------

  // Runs the schema text as one request (one implicit transaction: all of it
  // or none). Logs "Persist: schema migration complete". Safe to run again.
  util::Status Migrate();
  // The stored world identity; empty when none is stored. A read that fails
  // is an error, not an empty identity: callers must not take an unreachable
  // database for a fresh one.
  util::StatusOr<std::string> LoadServerId();
  // Stores the world identity, replacing the one stored.
  util::Status SaveServerId(const std::string& id);
  // Empties every data table (server_meta is kept). Logs "Persist: purged all
  // data tables". Lifts the flush guard of every kind.
  util::Status PurgeAll();

  // ---- Entities (entity_persist.cc) --------------------------------------

  util::StatusOr<std::vector<store::EcoEntity>> LoadAllEntities();
  // Replaces the table with `entities` in one transaction (one COPY). An
  // entity whose AddonData is not storable JSON is written with "{}" and a
  // warning naming it; one holding text the database cannot store (a NUL
  // character) is left out with a warning. Logs "Persist: flushed %d
  // entities" unless the list is empty.
  util::Status FlushEntities(const std::vector<store::EcoEntity>& entities);
  util::Status SaveEntity(const store::EcoEntity& entity);
  util::Status DeleteEntity(const std::string& uuid);

  // ---- Events (event_persist.cc) -----------------------------------------

  util::Status AppendEvent(const store::Event& event);
  // The newest `n` stored events, newest first.
  util::StatusOr<std::vector<store::Event>> LoadRecentEvents(int64_t n);
  // Keeps only the newest `keep` events.
  util::Status PruneEvents(int64_t keep);

  // ---- Regions, terrain and climate (region_persist.cc, terrain_persist.cc)

  util::StatusOr<std::vector<world::Region>> LoadAllRegions();
  util::Status FlushRegions(const std::vector<world::Region>& regions);
  util::Status SaveRegion(const world::Region& region);
  util::Status SaveTerrain(const TerrainRecord& record);
  util::StatusOr<TerrainRecord> LoadTerrain(int32_t chunkX, int32_t chunkZ);
  util::StatusOr<std::vector<TerrainRecord>> LoadAllTerrain();
  util::StatusOr<std::vector<world::ClimateRegion>> LoadAllClimateRegions();
  util::Status FlushClimateRegions(const std::vector<world::ClimateRegionPtr>& regions);

  // ---- Patches (patch_persist.cc) ----------------------------------------

  util::StatusOr<std::vector<simulation::HabitatPatch>> LoadAllPatches();
  // `patches` are copies, taken under the engine's lock by the caller.
  util::Status FlushPatches(const std::vector<simulation::HabitatPatch>& patches);

  // ---- Species (species_persist.cc) --------------------------------------

  util::Status SaveSpeciesConfig(const simulation::SpeciesParams& params,
                                 const std::vector<simulation::WeightedCode>& codes,
                                 const std::string& ownerModId);
  // Every stored species whose numbers pass simulation::CheckSpeciesParams;
  // one that fails is left out with a warning naming it and the field.
  util::StatusOr<std::vector<SpeciesRecord>> LoadAllSpeciesConfigs();

  // ---- Settlements and work orders (settlement_persist.cc,
  // work_order_persist.cc) -------------------------------------------------

  util::StatusOr<std::vector<store::Settlement>> LoadAllSettlements();
  util::Status FlushSettlements(const std::vector<store::Settlement>& settlements);
  util::StatusOr<std::vector<store::WorkOrder>> LoadAllWorkOrders();
  util::Status FlushWorkOrders(const std::vector<store::WorkOrder>& orders);

 private:
  // The kinds written as whole tables, for the flush guard.
  enum Kind : uint32_t {
    kEntities = 1u << 0,
    kRegions = 1u << 1,
    kClimateRegions = 1u << 2,
    kPatches = 1u << 3,
    kSettlements = 1u << 4,
    kWorkOrders = 1u << 5,
  };

  DB(std::unique_ptr<ConnectionPool> pool, util::Logger& logger);
  // Records the outcome of a full load of `kind` and passes it on.
  template <typename T>
  util::StatusOr<T> loaded(Kind kind, util::StatusOr<T> result) {
    if (result.ok()) {
      unloaded_.fetch_and(~uint32_t{kind});
    } else {
      unloaded_.fetch_or(kind);
    }
    return result;
  }
  // Ok when `kind` may be flushed; else why not (`what` names the records).
  util::Status mayFlush(Kind kind, const char* what) const;

  // Constant after construction.
  const std::unique_ptr<ConnectionPool> pool_;
  util::Logger& logger_;

  // Kinds whose last full load failed (bits of Kind).
  std::atomic<uint32_t> unloaded_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace fernmarch::persist
