/*
 * Collects the outcome and latency of finished calls per method and formats them as a table.
 * Record reduces each latency to a bucket count at once, so memory does not grow with the number
 * of calls and histograms can be merged by addition. Table works from one Snapshot, so its rows,
 * totals and status line agree even while other threads keep recording.
 */
#include "stats.h"

#include <fmt/format.h>

#include <cmath>

namespace fernmarch::bridge_sim {
namespace {

constexpr double kBucketBase = 1.04;
constexpr double kFirstBucketNs = 1000;  // 1 microsecond

// Gives the largest i with 1000 * 1.04^i <= ns, up to rounding. For 1 ms, ln(1000) / ln(1.04) is
// about 176.1, so bucket 176. The upper limit is left to Add.
int BucketOf(double ns) {
  // The negated comparison sends NaN to bucket 0 along with zero, negative and sub-microsecond
  // values, before the logarithm could yield a negative index.
  if (!(ns > kFirstBucketNs)) return 0;
  const int bucket = static_cast<int>(std::log(ns / kFirstBucketNs) / std::log(kBucketBase));
  return bucket;
}

}  // namespace

const char* MethodName(Method method) {
  // Indexed by the enum's value, so the order must match Method. The array size rejects a surplus
  // name, but a missing one would leave a null pointer at the end.
  static constexpr const char* kNames[kMethodCount] = {
      "Handshake",     "Heartbeat",       "ChunkLoaded",     "ChunkUnloaded",
      "SyncEntities",  "EntityEvent",     "UpdatePlayers",   "ExportTerrain",
      "QueryEntities", "QueryPopulation", "QueryTerrain",    "ExportRegionData",
      "QueryPatches",  "SyncSettlements", "CreateWorkOrder", "ReportConstructionProgress",
      "EventStream",
  };
  const int index = static_cast<int>(method);
  return index >= 0 && index < kMethodCount ? kNames[index] : "?";
}

std::string StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::UNKNOWN:
      return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED:
      return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS:
      return "DATA_LOSS";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    // Numbers outside the canonical set stay distinguishable: 42 becomes CODE_42.
    default:
      return fmt::format("CODE_{}", static_cast<int>(code));
  }
}

void LatencyHistogram::Add(std::chrono::nanoseconds latency) {
  int bucket = BucketOf(static_cast<double>(latency.count()));
  // The last bucket also takes everything above it, so the index stays in the array and no sample
  // is lost.
  if (bucket >= kBuckets) bucket = kBuckets - 1;
  ++buckets_[bucket];
  ++count_;
}

// Adding bucket by bucket is exact because all histograms share the same edges.
void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

double LatencyHistogram::PercentileMs(double q) const {
  if (count_ == 0) return 0;
  // The rank of the sample asked for, 1-based: the smallest rank r with
  // r >= q * count.
  const auto rank =
      static_cast<uint64_t>(std::max(1.0, std::ceil(q * static_cast<double>(count_))));
  // Walk up from the fastest bucket until the running count reaches the rank. With 10 samples, q =
  // 0.5 asks for the 5th and q = 0.99 for the 10th.
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    if (seen >= rank) {
      // Bucket 0 reaches down to 0, so its middle is 520 ns. A 1 ms sample in bucket 176 reads as
      // about 1.015 ms.
      const double lowNs = i == 0 ? 0 : kFirstBucketNs * std::pow(kBucketBase, i);
      const double highNs = kFirstBucketNs * std::pow(kBucketBase, i + 1);
      return (lowNs + highNs) / 2 / 1e6;
    }
  }
  // Needs q above 1, since Add and Merge keep count_ equal to the sum of the buckets.
  return kFirstBucketNs * std::pow(kBucketBase, kBuckets) / 1e6;
}

// The method must be a real enumerator, because its value indexes the array directly. One lock
// covers all three updates, so a Snapshot never holds a half-recorded call.
void Stats::Record(Method method, grpc::StatusCode code, std::chrono::nanoseconds latency) {
  std::lock_guard lock(mu_);
  MethodStats& stats = methods_[static_cast<int>(method)];
  ++stats.calls;
  stats.latency.Add(latency);
  if (code != grpc::StatusCode::OK) ++stats.failures[code];
}

std::vector<MethodStats> Stats::Snapshot() const {
  std::lock_guard lock(mu_);
  return {methods_.begin(), methods_.end()};
}

uint64_t Stats::TotalCalls() const {
  std::lock_guard lock(mu_);
  uint64_t total = 0;
  for (const MethodStats& stats : methods_) total += stats.calls;
  return total;
}

uint64_t Stats::Failures() const {
  std::lock_guard lock(mu_);
  uint64_t failed = 0;
  for (const MethodStats& stats : methods_) {
    for (const auto& [code, count] : stats.failures) failed += count;
  }
  return failed;
}

std::string Stats::Table(double seconds) const {
  // Snapshot takes mu_ itself, so Table must not hold it here: std::mutex cannot be locked twice
  // by one thread.
  const std::vector<MethodStats> methods = Snapshot();
  std::string out = fmt::format("{:<28} {:>9} {:>10} {:>8} {:>10} {:>10}\n", "method", "calls",
                                "calls/s", "failed", "p50 ms", "p99 ms");
  uint64_t total = 0;
  // Percentiles of single methods cannot be averaged into an overall one, so the last row is read
  // from the merged histogram.
  LatencyHistogram all;
  std::map<std::string, uint64_t> byStatus;
  uint64_t failed = 0;
  for (int i = 0; i < kMethodCount; ++i) {
    const MethodStats& stats = methods[i];
    uint64_t methodFailed = 0;
    for (const auto& [code, count] : stats.failures) {
      methodFailed += count;
      byStatus[StatusCodeName(code)] += count;
    }
    total += stats.calls;
    failed += methodFailed;
    all.Merge(stats.latency);
    out += fmt::format("{:<28} {:>9} {:>10.1f} {:>8} {:>10.3f} {:>10.3f}\n",
                       MethodName(static_cast<Method>(i)), stats.calls,
                       seconds > 0 ? static_cast<double>(stats.calls) / seconds : 0.0, methodFailed,
                       stats.latency.PercentileMs(0.5), stats.latency.PercentileMs(0.99));
  }
  out += fmt::format("{:<28} {:>9} {:>10.1f} {:>8} {:>10.3f} {:>10.3f}\n", "all", total,
                     seconds > 0 ? static_cast<double>(total) / seconds : 0.0, failed,
                     all.PercentileMs(0.5), all.PercentileMs(0.99));
  if (byStatus.empty()) {
    out += "errors by status: none\n";
  } else {
    out += "errors by status:";
    for (const auto& [name, count] : byStatus) out += fmt::format(" {} {}", name, count);
    out += "\n";
  }
  return out;
}

}  // namespace fernmarch::bridge_sim
