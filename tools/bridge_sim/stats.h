#pragma once

#include <grpcpp/support/status.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fernmarch::bridge_sim {

// The 17 methods of fernmarch.v1.FernmarchService, in the order the service
// declares them.
enum class Method {
  kHandshake,
  kHeartbeat,
  kChunkLoaded,
  kChunkUnloaded,
  kSyncEntities,
  kEntityEvent,
  kUpdatePlayers,
  kExportTerrain,
  kQueryEntities,
  kQueryPopulation,
  kQueryTerrain,
  kExportRegionData,
  kQueryPatches,
  kSyncSettlements,
  kCreateWorkOrder,
  kReportConstructionProgress,
  kEventStream,
};
inline constexpr int kMethodCount = 17;

// "Handshake", "Heartbeat", ...: the method's name on the wire.
const char* MethodName(Method method);
// "OK", "CANCELLED", "UNKNOWN", ...: the canonical name of a status code.
std::string StatusCodeName(grpc::StatusCode code);

// Latencies in a histogram of buckets 4 % wide, from 1 microsecond to about
// 20 minutes; a percentile is reported as the middle of its bucket, so it is
// within 2 % of the true value.
class LatencyHistogram {
 public:
  void Add(std::chrono::nanoseconds latency);
  void Merge(const LatencyHistogram& other);
  uint64_t Count() const { return count_; }
  // The latency below which a fraction `q` (0 to 1) of the samples lie, in
  // milliseconds; 0 without samples.
  double PercentileMs(double q) const;

 private:
  static constexpr int kBuckets = 720;
  std::array<uint64_t, kBuckets> buckets_{};
  uint64_t count_ = 0;
};

// What one method saw: calls, their outcomes and latencies.
struct MethodStats {
  uint64_t calls = 0;
  // Calls that did not answer OK, by status code.
  std::map<grpc::StatusCode, uint64_t> failures;
  LatencyHistogram latency;
};

// Call statistics shared by every call driver of a run. Safe for concurrent
// use: every operation takes mu_.
class Stats {
 public:
  // Records one finished call of `method` with its status and latency.
  void Record(Method method, grpc::StatusCode code, std::chrono::nanoseconds latency);

  // A copy of the figures of every method, indexed by Method.
  std::vector<MethodStats> Snapshot() const;
  uint64_t TotalCalls() const;
  // Calls that did not answer OK, over all methods.
  uint64_t Failures() const;

  // The summary table: calls, calls per second over `seconds`, failures and
  // p50/p99 latency per method, then failures by status code.
  std::string Table(double seconds) const;

 private:
  mutable std::mutex mu_;
  std::array<MethodStats, kMethodCount> methods_;  // guarded by mu_
};

}  // namespace fernmarch::bridge_sim
