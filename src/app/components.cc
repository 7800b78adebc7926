/*
 * Builds the server's stores, engine, bridge service and optional web dashboard, and wires them
 * together by reference, so they all work on the same stores. The calls have an order:
 * ConnectAndLoad comes before CreateService, which hands the service whatever database pointer
 * exists at that moment, and CreateService before StartWeb, which dereferences the service.
 * Shutdown also runs from the destructor, so it copes with parts that were never started.
 */
#include "app/components.h"

#include "simulation/test_species.h"

namespace fernmarch::app {

namespace {
constexpr size_t kEventLogCapacity = 1000;
}  // namespace

Components::Components(const Flags& flags, util::Logger& logger,
                       simulation::EngineOptions engineOptions)
    : flags_(flags), logger_(logger) {
  entityStore_ = std::make_unique<store::EntityStore>();
  regionStore_ = std::make_unique<world::RegionStore>();
  terrainStore_ = std::make_unique<world::TerrainStore>();
  eventLog_ = std::make_unique<store::EventLog>(kEventLogCapacity);
  clock_ = std::make_unique<world::Clock>();
  patchStore_ = std::make_unique<simulation::PatchStore>();
  // The flag replaces any maxCreatures the caller set in engineOptions, and must do so before the
  // options are passed to the engine below.
  engineOptions.maxCreatures = flags.maxCreatures;
  engine_ = std::make_unique<simulation::Engine>(*patchStore_, *entityStore_, *eventLog_,
                                                 *terrainStore_, logger_, engineOptions);
  settlementStore_ = std::make_unique<store::SettlementStore>();
  workOrderStore_ = std::make_unique<store::WorkOrderStore>();
  climateStore_ = std::make_unique<world::ClimateRegionStore>();
  patchBuilder_ = std::make_unique<simulation::PatchBuilder>(*patchStore_, *climateStore_);
}

Components::~Components() { Shutdown(); }

// With an empty db flag this succeeds without creating db_ or persistedState_, so both stay null
// and later code has to allow for that. Otherwise it connects, migrates, then loads, and a failure
// in either of the first two steps is logged and returned before anything is loaded.
util::Status Components::ConnectAndLoad() {
  if (flags_.db.empty()) return util::Status::Ok();
  util::StatusOr<std::unique_ptr<persist::DB>> db = persist::DB::Connect(flags_.db, logger_);
  if (!db.ok()) {
    logger_.Logf("failed to connect to database: {}", db.status().message());
    return db.status();
  }
  db_ = std::move(*db);
  if (util::Status status = db_->Migrate(); !status.ok()) {
    logger_.Logf("failed to run migrations: {}", status.message());
    db_.reset();  // The process ends here; the pool closes without a log line.
    return status;
  }
  persistedState_ = std::make_unique<PersistedState>(
      *db_, *entityStore_, *regionStore_, *terrainStore_, *engine_, *patchStore_, *climateStore_,
      *settlementStore_, *workOrderStore_, logger_);
  persistedState_->Load();
  return util::Status::Ok();
}

void Components::RegisterTestSpeciesIfAsked() {
  if (!flags_.testSpecies) return;
  simulation::RegisterTestSpecies(*engine_);
  logger_.Log("Test species registered: fernmarch:test-prey (hare), fernmarch:test-predator (fox)");
}

// The service receives references to objects owned here, but the database as a plain pointer,
// which is null when running without one.
bridge::FernmarchService& Components::CreateService() {
  service_ = std::make_unique<bridge::FernmarchService>(bridge::FernmarchService::Dependencies{
      .entityStore = *entityStore_,
      .regionStore = *regionStore_,
      .terrainStore = *terrainStore_,
      .eventLog = *eventLog_,
      .clock = *clock_,
      .engine = *engine_,
      .climateStore = *climateStore_,
      .patchBuilder = *patchBuilder_,
      .settlementStore = *settlementStore_,
      .workOrderStore = *workOrderStore_,
      .logger = logger_,
      .db = db_.get(),
      .maxEventStreams = flags_.maxEventStreams,
  });
  return *service_;
}

// A bad auth configuration is logged and leaves webServer_ null and webThread_ unstarted, without
// reporting an error to the caller.
void Components::StartWeb(web::MetricsEndpoint metrics) {
  if (flags_.noWeb) return;
  util::StatusOr<web::AuthConfig> auth = web::AuthConfig::Create(flags_.auth);
  if (!auth.ok()) {
    logger_.Logf("Web server error: {}", auth.status().message());
    return;
  }
  authConfig_ = std::make_unique<web::AuthConfig>(std::move(auth).value());
  dashboardProviders_ =
      std::make_unique<DashboardProviders>(*service_, *engine_, *entityStore_, *settlementStore_);
  sse_ = std::make_unique<web::SSEBroadcaster>(logger_);
  webServer_ = std::make_unique<web::Server>(*entityStore_, *regionStore_, *eventLog_, *clock_,
                                             dashboardProviders_->Roles(), *sse_, *authConfig_,
                                             flags_.webPort, logger_, std::move(metrics));
  // The server logs its own failure; the bridge service keeps serving.
  webThread_ = std::thread([this] { (void)webServer_->Start(); });
}

// Stop comes before join because the thread ends only when Start returns. The database is closed
// last, after the web thread has finished.
void Components::Shutdown() {
  if (webServer_) webServer_->Stop();
  if (webThread_.joinable()) webThread_.join();
  if (db_ != nullptr) db_->Close();
}

}  // namespace fernmarch::app
