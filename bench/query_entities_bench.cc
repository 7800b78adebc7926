// Cost of one QueryEntities over a store at the default creature limit
// (250,000): one matching nothing (the whole pass, no answer) and one
// matching everything (the answer cut at 3 MiB). The store's lock is held
// shared for the whole pass, so the time is also the longest the call keeps
// changes of the store waiting; the engine's lock is not taken.

#include <benchmark/benchmark.h>

#include <string>

#include "app/components.h"
#include "fernmarch.pb.h"
#include "simulation/engine.h"
#include "store/entity_store.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

void BM_QueryEntities(benchmark::State& state) {
  testing::TestBridge bridge;
  store::EntityStore& entities = bridge.components().entityStore();
  const int count = static_cast<int>(simulation::EngineOptions::kDefaultMaxCreatures);
  for (int i = 0; i < count; ++i) {
    store::EcoEntity entity;
    entity.UUID = "bench:hare-" + std::to_string(4611686018427387904LL + i);
    entity.SpeciesID = "bench:hare";
    entity.OwnerModID = "bench";
    entity.X = i % 5000;
    entity.Y = 70;
    entity.Z = i / 5000;
    entity.SimState = "idle";
    entity.VsCode = "game:hare";
    entity.AgeStage = "adult";
    entities.Add(std::move(entity));
  }
  v1::QueryEntitiesRequest request;
  request.set_species_id(state.range(0) == 0 ? "bench:none" : "bench:hare");
  size_t answered = 0;
  bool truncated = false;
  for (auto _ : state) {
    v1::QueryEntitiesResponse response;
    (void)bridge.components().service().QueryEntities(nullptr, &request, &response);
    answered = static_cast<size_t>(response.entities_size());
    truncated = response.truncated();
    bridge.logs().Clear();
  }
  state.counters["answered"] = static_cast<double>(answered);
  state.counters["truncated"] = truncated ? 1 : 0;
}
BENCHMARK(BM_QueryEntities)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fernmarch
