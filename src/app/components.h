#pragma once

#include <memory>
#include <thread>

#include "app/dashboard_providers.h"
#include "app/flags.h"
#include "app/persisted_state.h"
#include "bridge/fernmarch_service.h"
#include "persist/db.h"
#include "simulation/engine.h"
#include "simulation/patch_builder.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "store/settlement_store.h"
#include "store/work_order_store.h"
#include "util/logger.h"
#include "util/status.h"
#include "web/auth_config.h"
#include "web/server.h"
#include "web/sse_broadcaster.h"
#include "world/climate_region_store.h"
#include "world/clock.h"
#include "world/region_store.h"
#include "world/terrain_store.h"

namespace fernmarch::app {

// Every component of the server, built exactly once, in the startup order,
// and wired by handing each the references it needs. This is the one place
// where a component is created; nothing is global.
//
// Used by main's thread for construction and shutdown; the components
// themselves are safe for concurrent use as their own headers say.
class Components {
 public:
  // Builds the stores, the engine over the patch store and the patch
  // builder. `engineOptions` fixes the engine's random seeds (tests);
  // the process leaves them unset.
  Components(const Flags& flags, util::Logger& logger,
             simulation::EngineOptions engineOptions = {});
  ~Components();

  // With a database configured: connects, migrates and loads the stored
  // state. Logs and returns the failure that must end the process ("failed
  // to connect to database: %v", "failed to run migrations: %v"). Without
  // one, does nothing.
  util::Status ConnectAndLoad();
  // Registers the built-in test species when the flag asks for them.
  void RegisterTestSpeciesIfAsked();
  // Builds the bridge service over the stores, the engine, the patch builder
  // and the database handle (none in memory). Called once, after
  // ConnectAndLoad, so that the service starts from the loaded state.
  bridge::FernmarchService& CreateService();
  // Unless disabled: draws the dashboard's signing key, builds the dashboard
  // and runs it on a thread of its own. A failure there (the key, the port)
  // is logged as "Web server error: ..." and ends only the dashboard.
  // `metrics` is what the dashboard's /metrics path answers.
  void StartWeb(web::MetricsEndpoint metrics = {});
  // Stops the dashboard (and waits for its thread), then closes the database.
  void Shutdown();

  // The database handle and the persisted state over it; null in memory
  // only or before ConnectAndLoad.
  persist::DB* db() { return db_.get(); }
  PersistedState* persistedState() { return persistedState_.get(); }

  // The bridge service; CreateService must have been called.
  bridge::FernmarchService& service() { return *service_; }
  store::EntityStore& entityStore() { return *entityStore_; }
  world::RegionStore& regionStore() { return *regionStore_; }
  world::TerrainStore& terrainStore() { return *terrainStore_; }
  store::EventLog& eventLog() { return *eventLog_; }
  world::Clock& clock() { return *clock_; }
  simulation::Engine& engine() { return *engine_; }
  store::SettlementStore& settlementStore() { return *settlementStore_; }
  store::WorkOrderStore& workOrderStore() { return *workOrderStore_; }
  world::ClimateRegionStore& climateStore() { return *climateStore_; }
  simulation::PatchStore& patchStore() { return *patchStore_; }
  // The dashboard's live-feed broadcaster; null until StartWeb has built the
  // dashboard (and with --no-web).
  web::SSEBroadcaster* liveFeed() { return sse_.get(); }

 private:
  // Constant after construction.
  const Flags flags_;
  util::Logger& logger_;

  // In construction order; destroyed in reverse.
  std::unique_ptr<store::EntityStore> entityStore_;
  std::unique_ptr<world::RegionStore> regionStore_;
  std::unique_ptr<world::TerrainStore> terrainStore_;
  std::unique_ptr<store::EventLog> eventLog_;
  std::unique_ptr<world::Clock> clock_;
  std::unique_ptr<simulation::PatchStore> patchStore_;
  std::unique_ptr<simulation::Engine> engine_;
  std::unique_ptr<store::SettlementStore> settlementStore_;
  std::unique_ptr<store::WorkOrderStore> workOrderStore_;
  std::unique_ptr<world::ClimateRegionStore> climateStore_;
  std::unique_ptr<simulation::PatchBuilder> patchBuilder_;
  // Null in memory only.
  std::unique_ptr<persist::DB> db_;
  std::unique_ptr<PersistedState> persistedState_;
  std::unique_ptr<bridge::FernmarchService> service_;
  // The dashboard, unless disabled: built by StartWeb, stopped by Shutdown.
  std::unique_ptr<DashboardProviders> dashboardProviders_;
  std::unique_ptr<web::AuthConfig> authConfig_;
  std::unique_ptr<web::SSEBroadcaster> sse_;
  std::unique_ptr<web::Server> webServer_;
  std::thread webThread_;
};

}  // namespace fernmarch::app
