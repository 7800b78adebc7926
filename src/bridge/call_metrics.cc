/*
 * Counts and times the gRPC calls a server answers. The factory makes one interceptor per call and
 * resolves the call's path to an entry of the method table; the interceptor counts the start, then
 * reports the status through Finish. The CallMetrics constructor fills that table from the
 * generated descriptors, so later lookups only read it. Finish also keeps the slowest unary call
 * in a single atomic word, which TakeSlowest reads and resets.
 */
#include "bridge/call_metrics.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <chrono>

#include "fernmarch.pb.h"
#include "util/handoff.h"

namespace fernmarch::bridge {
namespace {

// Indexed by the numeric value of grpc::StatusCode, so the order must follow that enum, from OK at
// 0 to UNAUTHENTICATED at 16.
constexpr const char* kCodeNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

// A code outside the table becomes its number as text: 5 gives "NOT_FOUND", 17 gives "17".
std::string CodeName(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kCodeNames))) return kCodeNames[n];
  return std::to_string(n);
}

// Must equal the path the constructor builds from the descriptors, "/" + service + "/" + method.
// Otherwise no entry gets isSync and the sync metrics stay at zero.
constexpr char kSyncPath[] = "/fernmarch.v1.FernmarchService/SyncEntities";

// Records one call: started when the server hands the call to its
// interceptors, finished when the status is sent (or, for a call that ends
// without one, when the call is destroyed, as CANCELLED).
class CallMetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  CallMetricsInterceptor(CallMetrics& metrics, CallMetrics::Method& method)
      : metrics_(metrics), method_(method), start_(std::chrono::steady_clock::now()) {
    method_.started->Increment();
    util::HandOff(this);
  }
  ~CallMetricsInterceptor() override {
    util::TakeOver(this);
    if (!finished_) finish(grpc::StatusCode::CANCELLED);
  }

  // The hooks of one call run one at a time, on whichever thread serves it.
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    util::TakeOver(this);
    using Hook = grpc::experimental::InterceptionHookPoints;
    // The cast below relies on isSync: only that method is known to send a SyncEntitiesResponse.
    // One batch can carry both the message and the status, so the two hooks are tested
    // independently.
    if (method_.isSync && methods->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE)) {
      if (const void* message = methods->GetSendMessage()) {
        const auto& answer = *static_cast<const fernmarch::v1::SyncEntitiesResponse*>(message);
        metrics_.ObserveSyncAnswer(answer.spawn_entities_size(), answer.despawn_uuids_size());
      }
    }
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_STATUS) && !finished_) {
      finish(methods->GetSendStatus().error_code());
    }
    // Proceed lets the call move on, possibly to a hook on another thread, so the hand-off comes
    // first and no member is touched after it.
    util::HandOff(this);
    methods->Proceed();
  }

 private:
  // Setting finished_ keeps the destructor from recording the same call again as CANCELLED.
  void finish(grpc::StatusCode code) {
    finished_ = true;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
    metrics_.Finish(method_, code, took.count());
  }

  CallMetrics& metrics_;
  CallMetrics::Method& method_;
  const std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

class CallMetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CallMetricsFactory(CallMetrics& metrics) : metrics_(metrics) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor and deletes it with the call.
    return new CallMetricsInterceptor(metrics_, metrics_.ForPath(info->method()));
  }

 private:
  CallMetrics& metrics_;
};

}  // namespace

CallMetrics::CallMetrics(util::MetricsRegistry& registry,
                         const std::vector<std::string>& serviceNames)
    : handled_(registry.AddCounterFamily("grpc_server_handled_total",
                                         "gRPC calls completed, by method and status code.",
                                         {"grpc_service", "grpc_method", "grpc_code"})),
      syncSeconds_(registry.AddHistogram("fernmarch_sync_duration_seconds",
                                         "Time to answer one SyncEntities call, in seconds.",
                                         util::Histogram::DefaultSecondsBounds())),
      syncSpawns_(registry.AddCounter("fernmarch_sync_spawns_total",
                                      "Creatures handed out to spawn by SyncEntities answers.")),
      syncDespawns_(
          registry.AddCounter("fernmarch_sync_despawns_total",
                              "Creatures handed out to despawn by SyncEntities answers.")) {
  // These two families are needed only here, because each method keeps pointers to its own series.
  // handled_ is a member since Finish looks up failure codes in it later.
  util::CounterFamily& started =
      registry.AddCounterFamily("grpc_server_started_total", "gRPC calls started, by method.",
                                {"grpc_service", "grpc_method"});
  util::HistogramFamily& seconds = registry.AddHistogramFamily(
      "grpc_server_handling_seconds",
      "Time from the start of a gRPC call to its status, by method, in seconds.",
      {"grpc_service", "grpc_method"}, util::Histogram::DefaultSecondsBounds());

  // Adds one table entry. The entry lives on the heap, so the raw pointers in byIndex_ stay valid
  // when byPath_ rehashes. isSync has to be computed before `path` is moved into the map.
  auto add = [&](std::string path, std::string service, std::string name, bool streaming) {
    auto method = std::make_unique<Method>();
    method->service = std::move(service);
    method->name = std::move(name);
    method->streaming = streaming;
    method->isSync = path == kSyncPath;
    method->started = &started.WithLabels({method->service, method->name});
    method->handledOk = &handled_.WithLabels({method->service, method->name, "OK"});
    method->seconds = &seconds.WithLabels({method->service, method->name});
    Method* raw = method.get();
    raw->index = static_cast<uint16_t>(byIndex_.size());
    byIndex_.push_back(raw);
    byPath_.emplace(std::move(path), std::move(method));
    return raw;
  };
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& serviceName : serviceNames) {
    const auto* service = pool->FindServiceByName(serviceName);
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      add("/" + serviceName + "/" + method->name(), serviceName, method->name(),
          method->client_streaming() || method->server_streaming());
    }
  }
  // Being marked as not streaming, this entry also competes for the slowest call, which is then
  // reported under the name "unknown".
  unknown_ = add("", "unknown", "unknown", false);
}

CallMetrics::~CallMetrics() = default;

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
CallMetrics::NewInterceptorFactory() {
  return std::make_unique<CallMetricsFactory>(*this);
}

CallMetrics::Method& CallMetrics::ForPath(std::string_view path) {
  // Heterogeneous lookup needs C++20 transparent hashing; a short copy is
  // cheaper to write and the path is short.
  auto it = byPath_.find(std::string(path));
  return it != byPath_.end() && !path.empty() ? *it->second : *unknown_;
}

void CallMetrics::Finish(Method& method, grpc::StatusCode code, double seconds) {
  if (code == grpc::StatusCode::OK) {
    method.handledOk->Increment();
  } else {
    handled_.WithLabels({method.service, method.name, CodeName(code)}).Increment();
  }
  method.seconds->Observe(seconds);
  if (method.isSync) syncSeconds_.Observe(seconds);
  if (method.streaming) return;

  // Keep the slowest unary call of the interval: microseconds above the
  // method's index, so one compare-and-swap keeps both together.
  const double micros =
      std::clamp(seconds * 1e6, 0.0, static_cast<double>((uint64_t{1} << 48) - 2));
  // The +1 keeps a call shorter than a microsecond distinct from 0, and the clamp leaves room for
  // it in 48 bits. For 0.5 s at index 3 the word is (500001 << 16) | 3.
  const uint64_t packed = ((static_cast<uint64_t>(micros) + 1) << 16) | method.index;
  uint64_t current = slowest_.load(std::memory_order_relaxed);
  // Only durations are compared, so the earlier call wins a tie. A failed exchange reloads
  // `current`, and the loop ends once another thread has stored an equal or longer call.
  while ((current >> 16) < (packed >> 16) &&
         !slowest_.compare_exchange_weak(current, packed, std::memory_order_relaxed)) {
  }
}

void CallMetrics::ObserveSyncAnswer(int spawns, int despawns) {
  // A negative count would wrap to a huge value in the unsigned cast, so it is raised to 0.
  syncSpawns_.Increment(static_cast<uint64_t>(std::max(spawns, 0)));
  syncDespawns_.Increment(static_cast<uint64_t>(std::max(despawns, 0)));
}

// Unlisted paths share one entry, whose count covers them all together, so 0 is returned instead
// of that total.
uint64_t CallMetrics::Started(std::string_view path) {
  Method& method = ForPath(path);
  return &method == unknown_ ? 0 : method.started->Value();
}

// The counters are read one after another, so calls starting meanwhile may or may not be included.
// The shared entry is left out even when `service` is "unknown".
uint64_t CallMetrics::StartedInService(std::string_view service) const {
  uint64_t total = 0;
  for (const Method* method : byIndex_) {
    if (method != unknown_ && method->service == service) total += method->started->Value();
  }
  return total;
}

CallMetrics::Slowest CallMetrics::TakeSlowest() {
  // Reading and resetting in one step means a call finishing at the same moment falls into this
  // interval or the next and is not lost.
  const uint64_t packed = slowest_.exchange(0, std::memory_order_relaxed);
  Slowest slowest;
  if (packed == 0) return slowest;
  const Method* method = byIndex_[packed & 0xffff];
  slowest.method = method->name;
  // Undoes the packing: an upper part of 500001 gives 500000 microseconds, or 0.5 s.
  slowest.seconds = static_cast<double>((packed >> 16) - 1) / 1e6;
  return slowest;
}

}  // namespace fernmarch::bridge
