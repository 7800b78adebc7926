#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

namespace fernmarch::bridge {

// The standard gRPC health service (grpc.health.v1.Health) for the whole
// server: one serving status shared by the server ("") and each service
// named at construction. It starts NOT_SERVING; the process turns it to
// SERVING once start-up has finished (SetServing) and back to NOT_SERVING,
// for good, from the first shutdown signal (BeginShutdown).
//
// Check answers the status, or NOT_FOUND for a service not named. Watch
// sends the status at once (SERVICE_UNKNOWN for a service not named) and
// then each change, until the client cancels or Shutdown ends the stream.
//
// Safe for concurrent use: mu_ guards the status and the two shutdown
// marks; every Watch waits on changed_.
class HealthService final : public grpc::health::v1::Health::Service {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  static constexpr std::string_view kServiceName = "grpc.health.v1.Health";

  // `services`: the full names of the services whose health is reported
  // besides the whole server's.
  explicit HealthService(std::vector<std::string> services);

  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  grpc::Status Check(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context,
                     const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;

  // Start-up has finished: SERVING, unless BeginShutdown came first. Every
  // Watch sends the change.
  void SetServing();
  // The first shutdown signal: NOT_SERVING for good (a later SetServing
  // changes nothing). Every Watch sends the change.
  void BeginShutdown();
  // The current status of the whole server.
  ServingStatus Status() const;
  // Ends every open Watch (each first sends a change it has not sent yet)
  // and makes later ones end after their first message, so that a graceful
  // stop, which waits for every call, is not held by them. The status stays
  // as it is.
  void EndWatches();

 private:
  bool known(const std::string& service) const;

  // Constant after construction.
  const std::vector<std::string> services_;
  // How often a waiting Watch looks whether its client has cancelled.
  static constexpr std::chrono::milliseconds kCancelPoll{200};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  ServingStatus status_ = grpc::health::v1::HealthCheckResponse::NOT_SERVING;
  bool stopping_ = false;      // BeginShutdown was called
  bool watchesEnded_ = false;  // EndWatches was called
};

}  // namespace fernmarch::bridge
