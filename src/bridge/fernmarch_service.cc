#include "bridge/fernmarch_service.h"

#include <fmt/format.h>

#include <string_view>

namespace fernmarch::bridge {
namespace {

// The answer of a method that is not built yet, in the generated base's words.
grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method {} not implemented", method));
}

}  // namespace

FernmarchService::FernmarchService(util::Logger& logger) : logger_(logger) {}

grpc::Status FernmarchService::Handshake(grpc::ServerContext*, const v1::HandshakeRequest*, v1::HandshakeResponse*) {
  return Unimplemented("Handshake");
}

grpc::Status FernmarchService::Heartbeat(grpc::ServerContext*, const v1::HeartbeatRequest*, v1::HeartbeatResponse*) {
  return Unimplemented("Heartbeat");
}

grpc::Status FernmarchService::ChunkLoaded(grpc::ServerContext*, const v1::ChunkLoadedRequest*, v1::ChunkLoadedResponse*) {
  return Unimplemented("ChunkLoaded");
}

grpc::Status FernmarchService::ChunkUnloaded(grpc::ServerContext*, const v1::ChunkUnloadedRequest*, v1::ChunkUnloadedResponse*) {
  return Unimplemented("ChunkUnloaded");
}

grpc::Status FernmarchService::SyncEntities(grpc::ServerContext*, const v1::SyncEntitiesRequest*, v1::SyncEntitiesResponse*) {
  return Unimplemented("SyncEntities");
}

grpc::Status FernmarchService::EntityEvent(grpc::ServerContext*, const v1::EntityEventRequest*, v1::EntityEventResponse*) {
  return Unimplemented("EntityEvent");
}

grpc::Status FernmarchService::UpdatePlayers(grpc::ServerContext*, const v1::UpdatePlayersRequest*, v1::UpdatePlayersResponse*) {
  return Unimplemented("UpdatePlayers");
}

grpc::Status FernmarchService::ExportTerrain(grpc::ServerContext*, const v1::ExportTerrainRequest*, v1::ExportTerrainResponse*) {
  return Unimplemented("ExportTerrain");
}

grpc::Status FernmarchService::QueryEntities(grpc::ServerContext*, const v1::QueryEntitiesRequest*, v1::QueryEntitiesResponse*) {
  return Unimplemented("QueryEntities");
}

grpc::Status FernmarchService::QueryPopulation(grpc::ServerContext*, const v1::QueryPopulationRequest*, v1::QueryPopulationResponse*) {
  return Unimplemented("QueryPopulation");
}

grpc::Status FernmarchService::QueryTerrain(grpc::ServerContext*, const v1::QueryTerrainRequest*, v1::QueryTerrainResponse*) {
  return Unimplemented("QueryTerrain");
}

grpc::Status FernmarchService::ExportRegionData(grpc::ServerContext*, const v1::ExportRegionDataRequest*, v1::ExportRegionDataResponse*) {
  return Unimplemented("ExportRegionData");
}

grpc::Status FernmarchService::QueryPatches(grpc::ServerContext*, const v1::QueryPatchesRequest*, v1::QueryPatchesResponse*) {
  return Unimplemented("QueryPatches");
}

grpc::Status FernmarchService::SyncSettlements(grpc::ServerContext*, const v1::SyncSettlementsRequest*, v1::SyncSettlementsResponse*) {
  return Unimplemented("SyncSettlements");
}

grpc::Status FernmarchService::CreateWorkOrder(grpc::ServerContext*, const v1::CreateWorkOrderRequest*, v1::CreateWorkOrderResponse*) {
  return Unimplemented("CreateWorkOrder");
}

grpc::Status FernmarchService::ReportConstructionProgress(grpc::ServerContext*, const v1::ReportProgressRequest*, v1::ReportProgressResponse*) {
  return Unimplemented("ReportConstructionProgress");
}

grpc::Status FernmarchService::EventStream(grpc::ServerContext*, const v1::EventStreamRequest*,
                                           grpc::ServerWriter<v1::EcosystemEvent>*) {
  return Unimplemented("EventStream");
}

}  // namespace fernmarch::bridge
