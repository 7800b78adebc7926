#include "bridge/fernmarch_service.h"

#include <fmt/format.h>

#include <string_view>

#include "bridge/unimplemented.h"

namespace fernmarch::bridge {

FernmarchService::FernmarchService(store::EntityStore& entityStore, world::RegionStore& regionStore,
                                   world::TerrainStore& terrainStore, store::EventLog& eventLog,
                                   world::Clock& clock, simulation::Engine& simEngine,
                                   persist::DB* db, world::ClimateRegionStore& climateStore,
                                   simulation::PatchBuilder& patchBuilder,
                                   store::SettlementStore& settlementStore,
                                   store::WorkOrderStore& workOrderStore, util::Logger& logger)
    : entityStore_(entityStore),
      regionStore_(regionStore),
      terrainStore_(terrainStore),
      eventLog_(eventLog),
      clock_(clock),
      simEngine_(simEngine),
      db_(db),
      climateStore_(climateStore),
      patchBuilder_(patchBuilder),
      settlementStore_(settlementStore),
      workOrderStore_(workOrderStore),
      logger_(logger) {}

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
