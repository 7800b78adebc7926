#pragma once

#include <grpcpp/support/server_interceptor.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/counter.h"
#include "util/histogram.h"
#include "util/metric_family.h"
#include "util/metrics_registry.h"

namespace fernmarch::bridge {

// Metrics of every gRPC call the server answers, recorded in one place: a
// server interceptor (NewInterceptorFactory) sees each call start and end.
// Registers on the registry, per method of the services named:
//   grpc_server_started_total{grpc_service,grpc_method}
//   grpc_server_handled_total{grpc_service,grpc_method,grpc_code}
//   grpc_server_handling_seconds{grpc_service,grpc_method} (histogram)
// and for the bridge's entity sync
//   fernmarch_sync_duration_seconds (histogram),
//   fernmarch_sync_spawns_total, fernmarch_sync_despawns_total
// (the spawns and despawns its answers handed out). A call to a method not
// served here counts under grpc_service="unknown", grpc_method="unknown",
// so that a client cannot add label values of its own.
//
// Safe for concurrent use. The method table is constant after
// construction; recording a call makes a few relaxed atomic adds and takes
// no lock unless the call failed (the per-code counter of a failure is
// looked up in its family).
class CallMetrics {
 public:
  // `serviceNames`: full names of the services whose methods are listed,
  // as the generated descriptor pool knows them; unknown names are skipped.
  CallMetrics(util::MetricsRegistry& registry, const std::vector<std::string>& serviceNames);
  ~CallMetrics();

  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;

  // For ServerBuilder::experimental().SetInterceptorCreators: interceptors
  // that record every call of the server on this object, which must outlive
  // the server.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewInterceptorFactory();

  // The per-method figures of one method.
  struct Method {
    std::string service;
    std::string name;
    bool streaming = false;
    bool isSync = false;  // the bridge's SyncEntities
    uint16_t index = 0;   // position in the method table
    util::Counter* started = nullptr;
    util::Counter* handledOk = nullptr;
    util::Histogram* seconds = nullptr;
  };
  // The method of gRPC path `path` ("/package.Service/Method"), or the
  // shared "unknown" entry. Takes no lock.
  Method& ForPath(std::string_view path);

  // Records the end of a call of `method` that took `seconds`.
  void Finish(Method& method, grpc::StatusCode code, double seconds);
  // Records what one SyncEntities answer handed out.
  void ObserveSyncAnswer(int spawns, int despawns);

  // Calls of `path` started since construction (0 for an unknown path).
  uint64_t Started(std::string_view path);
  // Calls of every method of `service` started since construction.
  uint64_t StartedInService(std::string_view service) const;

  // The slowest unary call finished since the previous TakeSlowest (or
  // construction); `method` is empty when there was none. Starts a new
  // interval.
  struct Slowest {
    std::string method;
    double seconds = 0;
  };
  Slowest TakeSlowest();

 private:
  // Constant after construction.
  util::CounterFamily& handled_;
  util::Histogram& syncSeconds_;
  util::Counter& syncSpawns_;
  util::Counter& syncDespawns_;
  std::unordered_map<std::string, std::unique_ptr<Method>> byPath_;
  std::vector<Method*> byIndex_;
  Method* unknown_ = nullptr;

  // The slowest unary call of the interval: 1 + its duration in
  // microseconds in the upper 48 bits, its method's index in the lower 16;
  // 0 for none.
  std::atomic<uint64_t> slowest_{0};
};

}  // namespace fernmarch::bridge
