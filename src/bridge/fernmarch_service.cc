/*
 * Binds the service to the stores it works on and supplies two helpers: one runs a database step
 * without passing its failure on, the other removes a creature together with its home.
 */
#include "bridge/fernmarch_service.h"

#include <string_view>

#include "persist/db.h"
#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "store/entity_store.h"
#include "util/random.h"

namespace fernmarch::bridge {

FernmarchService::FernmarchService(const Dependencies& deps)
    : entityStore_(deps.entityStore),
      regionStore_(deps.regionStore),
      terrainStore_(deps.terrainStore),
      eventLog_(deps.eventLog),
      clock_(deps.clock),
      simEngine_(deps.engine),
      db_(deps.db),
      climateStore_(deps.climateStore),
      patchBuilder_(deps.patchBuilder),
      settlementStore_(deps.settlementStore),
      workOrderStore_(deps.workOrderStore),
      logger_(deps.logger),
      maxEventStreams_(deps.maxEventStreams),
      settlerGenerator_(util::Random::WallClockSeed()) {}

void FernmarchService::persistStep(std::string_view what,
                                   const std::function<util::Status(persist::DB&)>& step) {
  if (db_ == nullptr) return;
  // The step takes a reference, so the null check has to come first. Its status ends in this
  // scope: a caller cannot learn from persistStep whether the step succeeded.
  if (util::Status status = step(*db_); !status.ok()) {
    logger_.Logf("Warning: {}: {}", what, status.message());
  }
}

void FernmarchService::forgetCreature(const std::string& uuid) {
  entityStore_.Remove(uuid);
  simEngine_.HomeManager().RemoveHome(uuid);
}

}  // namespace fernmarch::bridge
