#pragma once

#include <grpcpp/grpcpp.h>

#include "fernmarch.grpc.pb.h"
#include "util/logger.h"

namespace fernmarch::bridge {

namespace v1 = ::fernmarch::v1;

// The gRPC service the game's bridge mod calls. Every call runs on a gRPC
// thread of its own, so calls run concurrently.
class FernmarchService final : public v1::FernmarchService::Service {
 public:
  explicit FernmarchService(util::Logger& logger);

  grpc::Status Handshake(grpc::ServerContext* context, const v1::HandshakeRequest* request,
                      v1::HandshakeResponse* response) override;
  grpc::Status Heartbeat(grpc::ServerContext* context, const v1::HeartbeatRequest* request,
                      v1::HeartbeatResponse* response) override;
  grpc::Status ChunkLoaded(grpc::ServerContext* context, const v1::ChunkLoadedRequest* request,
                      v1::ChunkLoadedResponse* response) override;
  grpc::Status ChunkUnloaded(grpc::ServerContext* context, const v1::ChunkUnloadedRequest* request,
                      v1::ChunkUnloadedResponse* response) override;
  grpc::Status SyncEntities(grpc::ServerContext* context, const v1::SyncEntitiesRequest* request,
                      v1::SyncEntitiesResponse* response) override;
  grpc::Status EntityEvent(grpc::ServerContext* context, const v1::EntityEventRequest* request,
                      v1::EntityEventResponse* response) override;
  grpc::Status UpdatePlayers(grpc::ServerContext* context, const v1::UpdatePlayersRequest* request,
                      v1::UpdatePlayersResponse* response) override;
  grpc::Status ExportTerrain(grpc::ServerContext* context, const v1::ExportTerrainRequest* request,
                      v1::ExportTerrainResponse* response) override;
  grpc::Status QueryEntities(grpc::ServerContext* context, const v1::QueryEntitiesRequest* request,
                      v1::QueryEntitiesResponse* response) override;
  grpc::Status QueryPopulation(grpc::ServerContext* context, const v1::QueryPopulationRequest* request,
                      v1::QueryPopulationResponse* response) override;
  grpc::Status QueryTerrain(grpc::ServerContext* context, const v1::QueryTerrainRequest* request,
                      v1::QueryTerrainResponse* response) override;
  grpc::Status ExportRegionData(grpc::ServerContext* context, const v1::ExportRegionDataRequest* request,
                      v1::ExportRegionDataResponse* response) override;
  grpc::Status QueryPatches(grpc::ServerContext* context, const v1::QueryPatchesRequest* request,
                      v1::QueryPatchesResponse* response) override;
  grpc::Status SyncSettlements(grpc::ServerContext* context, const v1::SyncSettlementsRequest* request,
                      v1::SyncSettlementsResponse* response) override;
  grpc::Status CreateWorkOrder(grpc::ServerContext* context, const v1::CreateWorkOrderRequest* request,
                      v1::CreateWorkOrderResponse* response) override;
  grpc::Status ReportConstructionProgress(grpc::ServerContext* context, const v1::ReportProgressRequest* request,
                      v1::ReportProgressResponse* response) override;
  grpc::Status EventStream(grpc::ServerContext* context, const v1::EventStreamRequest* request,
                     grpc::ServerWriter<v1::EcosystemEvent>* writer) override;

 private:
  // Constant after construction.
  util::Logger& logger_;
};

}  // namespace fernmarch::bridge
