// The cost of the metrics on the hot path (a counter, a histogram, recording
// one finished call as the interceptor does) and of writing the whole text
// for a scrape.

#include <benchmark/benchmark.h>

#include <string>

#include "app/server_metrics.h"
#include "bridge/call_metrics.h"
#include "util/metrics_registry.h"

namespace fernmarch {
namespace {

void BM_CounterIncrement(benchmark::State& state) {
  static util::MetricsRegistry registry;
  static util::Counter& counter = registry.AddCounter("bench_total", "x");
  for (auto _ : state) counter.Increment();
}
BENCHMARK(BM_CounterIncrement)->Threads(1)->Threads(4);

void BM_HistogramObserve(benchmark::State& state) {
  util::MetricsRegistry registry;
  util::Histogram& histogram =
      registry.AddHistogram("bench_seconds", "x", util::Histogram::DefaultSecondsBounds());
  double value = 0.0001;
  for (auto _ : state) {
    histogram.Observe(value);
    value = value < 20 ? value * 1.7 : 0.0001;
  }
}
BENCHMARK(BM_HistogramObserve);

// What the interceptor does for one successful unary call, besides its own
// allocation: look the method up by path and record the call.
void BM_RecordOneCall(benchmark::State& state) {
  app::ServerMetrics metrics;
  bridge::CallMetrics& calls = metrics.calls();
  for (auto _ : state) {
    bridge::CallMetrics::Method& method = calls.ForPath("/fernmarch.v1.FernmarchService/Heartbeat");
    method.started->Increment();
    calls.Finish(method, grpc::StatusCode::OK, 0.0004);
  }
}
BENCHMARK(BM_RecordOneCall);

// One scrape of every metric the server registers, process figures
// included (without the components' gauges).
void BM_Exposition(benchmark::State& state) {
  app::ServerMetrics metrics;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = metrics.Exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fernmarch
