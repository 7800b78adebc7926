// Cost of one SyncEntities in a steady world (every loaded patch holds its
// population, so a sync spawns and despawns nothing):
//
// - BM_SyncEntities: the handler alone, 1,000 entity states from 100 loaded
//   patches (400 chunks), with 1,000 stored entities (all in the loaded
//   patches) and with 50,000 (49,000 more in patches the game has not
//   loaded). A sync should cost what the loaded patches hold, so the second
//   may be at most a few times the first; the program prints the ratio.
// - BM_SyncEntitiesHandlerWide: the handler alone in the world of the next.
// - BM_SyncEntitiesOverGrpc: the whole call over loopback gRPC, as the game's
//   bridge makes it, with 1,600 loaded chunks (400 patches of 2 x 2) and
//   1,000 states, each call timed on its own: p50_us and p99_us. Its
//   request_bytes tell what the floor call (../shared/floors/grpc, `big`
//   mode) must carry to compare: floor_entries of its 135-byte entries.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

constexpr char kHare[] = "bench:hare";
constexpr int kStates = 1000;
constexpr int kPerUnloadedPatch = 100;
// Bytes of one entry of the floor program's message.
constexpr double kFloorEntryBytes = 135;

// Patches of 2 x 2 chunks in a square of `side` x `side` patches from chunk
// (0, 0); each holds its share of the 1,000 states' hares.
struct Layout {
  int side = 10;
};

// Hare number `n` of the world, in chunk (chunkX, chunkZ); UUIDs look like
// the spawn manager's.
store::EcoEntity Hare(int64_t n, int32_t chunkX, int32_t chunkZ) {
  store::EcoEntity entity;
  entity.UUID = "bench:hare-" + std::to_string(4611686018427387904LL + n * 7919);
  entity.SpeciesID = kHare;
  entity.OwnerModID = "bench";
  entity.X = 32.0 * chunkX + static_cast<double>(n % 29) + 0.5;
  entity.Y = 70;
  entity.Z = 32.0 * chunkZ + 5.25;
  entity.SimState = "idle";
  entity.Health = 20;
  entity.Saturation = 10;
  entity.VsCode = "game:hare";
  entity.AgeStage = "adult";
  return entity;
}

// Every component of the server, serving on loopback, with one species, the
// loaded patches of `layout` holding kStates hares between them (their
// populations), and enough unloaded patches for `storedEntities` in all.
class SyncWorld {
 public:
  SyncWorld(Layout layout, int storedEntities) {
    app::Components& components = bridge_.components();
    simulation::SpeciesParams hare;
    hare.SpeciesID = kHare;
    hare.CarryingCap = 10;
    components.engine().RegisterSpecies(hare, {{"game:hare", 1}}, "bench");

    const int patches = layout.side * layout.side;
    int64_t n = 0;
    for (int p = 0; p < patches; ++p) {
      const int32_t x0 = 2 * (p % layout.side);
      const int32_t z0 = 2 * (p / layout.side);
      // kStates spread as evenly as whole creatures allow.
      const int count = kStates * (p + 1) / patches - kStates * p / patches;
      addPatch(x0, z0, count);
      for (int32_t dx = 0; dx < 2; ++dx) {
        for (int32_t dz = 0; dz < 2; ++dz) {
          v1::ChunkLoadedRequest load;
          load.set_chunk_x(x0 + dx);
          load.set_chunk_z(z0 + dz);
          v1::ChunkLoadedResponse loaded;
          (void)components.service().ChunkLoaded(nullptr, &load, &loaded);
        }
      }
      for (int k = 0; k < count; ++k) {
        const store::EcoEntity entity = Hare(n++, x0 + k % 2, z0 + k / 2 % 2);
        v1::VsEntityState* state = request_.add_entities();
        state->set_uuid(entity.UUID);
        state->set_x(entity.X);
        state->set_y(entity.Y);
        state->set_z(entity.Z);
        state->set_health(entity.Health);
        state->set_saturation(entity.Saturation);
        state->set_current_ai_task("wander");
        state->set_vs_entity_id(1000000 + n);
        components.entityStore().Add(entity);
      }
    }
    // Unloaded patches far from the loaded ones.
    int remaining = storedEntities - kStates;
    for (int j = 0; remaining > 0; ++j) {
      const int count = std::min(remaining, kPerUnloadedPatch);
      addPatch(2 * j, 10000, count);
      for (int k = 0; k < count; ++k) {
        components.entityStore().Add(Hare(n++, 2 * j + k % 2, 10000 + k / 2 % 2));
      }
      remaining -= count;
    }
    request_.set_world_time(1000);
  }

  // One sync through the handler; returns spawns + despawns (0 when the
  // world is steady).
  int Sync() {
    v1::SyncEntitiesResponse response;
    (void)bridge_.components().service().SyncEntities(nullptr, &request_, &response);
    bridge_.logs().Clear();
    return response.spawn_entities_size() + response.despawn_uuids_size();
  }

  // One sync over gRPC, as the game's bridge makes it (no deadline); -1 when
  // the call fails.
  int SyncOverGrpc() {
    grpc::ClientContext context;
    v1::SyncEntitiesResponse response;
    if (!bridge_.stub().SyncEntities(&context, request_, &response).ok()) return -1;
    return response.spawn_entities_size() + response.despawn_uuids_size();
  }

  size_t StoredEntities() { return bridge_.components().entityStore().Count(); }
  size_t RequestBytes() const { return request_.ByteSizeLong(); }
  void ClearLogs() { bridge_.logs().Clear(); }

 private:
  // A patch of the 2 x 2 chunks from (x0, z0) holding `population` hares.
  void addPatch(int32_t x0, int32_t z0, int population) {
    simulation::HabitatPatch patch;
    for (int32_t dx = 0; dx < 2; ++dx) {
      for (int32_t dz = 0; dz < 2; ++dz) patch.Chunks.push_back({x0 + dx, z0 + dz});
    }
    patch.Populations[kHare] = population;
    (void)bridge_.components().patchStore().Add(std::move(patch));
  }

  testing::TestBridge bridge_;
  v1::SyncEntitiesRequest request_;
};

void BM_SyncEntities(benchmark::State& state) {
  SyncWorld world(Layout{10}, static_cast<int>(state.range(0)));
  if (world.Sync() != 0) state.SkipWithError("the world is not steady");
  for (auto _ : state) benchmark::DoNotOptimize(world.Sync());
  state.counters["stored"] = static_cast<double>(world.StoredEntities());
}
BENCHMARK(BM_SyncEntities)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// The handler alone in the world of BM_SyncEntitiesOverGrpc.
void BM_SyncEntitiesHandlerWide(benchmark::State& state) {
  SyncWorld world(Layout{20}, static_cast<int>(state.range(0)));
  if (world.Sync() != 0) state.SkipWithError("the world is not steady");
  for (auto _ : state) benchmark::DoNotOptimize(world.Sync());
  state.counters["stored"] = static_cast<double>(world.StoredEntities());
}
BENCHMARK(BM_SyncEntitiesHandlerWide)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The value below which `q` of `sorted` lie.
double Quantile(const std::vector<double>& sorted, double q) {
  const auto i = static_cast<size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(sorted.size() - 1, i)];
}

void BM_SyncEntitiesOverGrpc(benchmark::State& state) {
  SyncWorld world(Layout{20}, static_cast<int>(state.range(0)));
  for (int i = 0; i < 20; ++i) {
    if (world.SyncOverGrpc() != 0) {
      state.SkipWithError("the world is not steady or the call failed");
      return;
    }
  }
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int changes = world.SyncOverGrpc();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (changes != 0) state.SkipWithError("a sync changed the world or failed");
    if (micros.size() % 256 == 0) world.ClearLogs();
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = Quantile(micros, 0.5);
  state.counters["p99_us"] = Quantile(micros, 0.99);
  state.counters["stored"] = static_cast<double>(world.StoredEntities());
  state.counters["request_bytes"] = static_cast<double>(world.RequestBytes());
  state.counters["floor_entries"] = static_cast<double>(world.RequestBytes()) / kFloorEntryBytes;
}
BENCHMARK(BM_SyncEntitiesOverGrpc)
    ->Arg(1000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// The longest a sync holds the engine's lock is bounded by the longest sync.
// Populations of about 2e9 of 20 species in a patch of 256 chunks, 32 of them
// loaded, synced again and again without a heartbeat: first_sync_us is the
// sync that hands out the spawns and leaves the rest pending, max_us the
// slowest of the later ones.
void BM_SyncEntitiesHugePopulations(benchmark::State& state) {
  testing::TestBridge bridge;
  app::Components& components = bridge.components();
  simulation::HabitatPatch patch;
  for (int32_t x = 0; x < 16; ++x) {
    for (int32_t z = 0; z < 16; ++z) patch.Chunks.push_back({x, z});
  }
  for (int i = 0; i < 20; ++i) {
    simulation::SpeciesParams species;
    species.SpeciesID = "bench:vole-" + std::to_string(i);
    species.CarryingCap = 2e9;
    components.engine().RegisterSpecies(species, {{"game:vole", 1}}, "bench");
    patch.Populations[species.SpeciesID] = 2e9;
  }
  (void)components.patchStore().Add(std::move(patch));
  for (int32_t x = 0; x < 8; ++x) {
    for (int32_t z = 0; z < 4; ++z) {
      v1::ChunkLoadedRequest load;
      load.set_chunk_x(x);
      load.set_chunk_z(z);
      v1::ChunkLoadedResponse loaded;
      (void)components.service().ChunkLoaded(nullptr, &load, &loaded);
    }
  }
  v1::SyncEntitiesRequest request;
  request.set_world_time(1000);
  const auto timed = [&] {
    v1::SyncEntitiesResponse response;
    const auto start = std::chrono::steady_clock::now();
    (void)components.service().SyncEntities(nullptr, &request, &response);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
  };
  const double first = timed();
  double slowest = 0;
  for (auto _ : state) {
    slowest = std::max(slowest, timed());
    bridge.logs().Clear();
  }
  state.counters["first_sync_us"] = first;
  state.counters["max_us"] = slowest;
  state.counters["pending_records"] = static_cast<double>(components.engine().PendingSpawnCount());
}
BENCHMARK(BM_SyncEntitiesHugePopulations)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace fernmarch

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fernmarch::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& times = reporter.times();
  const auto small = times.find("BM_SyncEntities/1000");
  const auto large = times.find("BM_SyncEntities/50000");
  if (small != times.end() && large != times.end() && small->second > 0) {
    std::printf("SyncEntities with 50,000 vs 1,000 stored entities: %.2fx (should stay under 3)\n",
                large->second / small->second);
  }
  benchmark::Shutdown();
  return 0;
}
