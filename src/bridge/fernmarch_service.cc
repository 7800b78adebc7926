#include "bridge/fernmarch_service.h"

#include <fmt/format.h>

#include <string_view>

#include "bridge/unimplemented.h"
#include "persist/db.h"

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
      logger_(deps.logger) {}

void FernmarchService::persistStep(std::string_view what,
                                   const std::function<util::Status(persist::DB&)>& step) {
  if (db_ == nullptr) return;
  if (util::Status status = step(*db_); !status.ok()) {
    logger_.Logf("Warning: {}: {}", what, status.message());
  }
}

grpc::Status FernmarchService::UpdatePlayers(grpc::ServerContext*, const v1::UpdatePlayersRequest*,
                                             v1::UpdatePlayersResponse*) {
  return Unimplemented("UpdatePlayers");
}

grpc::Status FernmarchService::SyncSettlements(grpc::ServerContext*,
                                               const v1::SyncSettlementsRequest*,
                                               v1::SyncSettlementsResponse*) {
  return Unimplemented("SyncSettlements");
}

grpc::Status FernmarchService::CreateWorkOrder(grpc::ServerContext*,
                                               const v1::CreateWorkOrderRequest*,
                                               v1::CreateWorkOrderResponse*) {
  return Unimplemented("CreateWorkOrder");
}

grpc::Status FernmarchService::ReportConstructionProgress(grpc::ServerContext*,
                                                          const v1::ReportProgressRequest*,
                                                          v1::ReportProgressResponse*) {
  return Unimplemented("ReportConstructionProgress");
}

}  // namespace fernmarch::bridge
