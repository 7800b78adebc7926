// QueryPatches and QueryPopulation over 10,000 stored patches: a 100 x 100
// square of 4 x 4-chunk patches (chunks -200..199 on both axes), each with
// three species. The handlers are called directly with a null context, so
// the figures are the service's own cost without gRPC.
//
// A query should cost a scan of the patches' chunk lists plus a copy of the
// patches it answers only: compare the small boxes (few patches answered)
// with the box over everything (10,000 answered).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/components.h"
#include "app/flags.h"
#include "bridge/fernmarch_service.h"
#include "fernmarch.pb.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"
#include "util/logger.h"

namespace {

namespace v1 = ::fernmarch::v1;
using fernmarch::simulation::HabitatPatch;
using fernmarch::simulation::HabitatType;
using fernmarch::simulation::PatchEdge;

constexpr int kSide = 100;                          // Patches per side.
constexpr int kPatchSide = 4;                       // Chunks per patch side.
constexpr int kOrigin = -(kSide * kPatchSide) / 2;  // Chunk -200.

// Every component, with 10,000 patches in the patch store. Each benchmark
// run builds its own, outside the timed loop.
class World {
 public:
  World()
      : logger_([](std::string_view) {}),
        components_(std::make_unique<fernmarch::app::Components>(flags(), logger_)) {
    auto& store = components_->patchStore();
    for (int pz = 0; pz < kSide; ++pz) {
      for (int px = 0; px < kSide; ++px) {
        HabitatPatch patch;
        patch.HabitatType = HabitatType{(px + pz) % 5, px % 4, pz % 4};
        for (int dz = 0; dz < kPatchSide; ++dz) {
          for (int dx = 0; dx < kPatchSide; ++dx) {
            patch.Chunks.emplace_back(kOrigin + px * kPatchSide + dx,
                                      kOrigin + pz * kPatchSide + dz);
          }
        }
        patch.Populations = {{"deer", 20.0 + px}, {"rabbit", 60.0 + pz}, {"wolf", 3.5}};
        patch.CarryingCaps = {{"deer", 40}, {"rabbit", 120}, {"wolf", 6}};
        patch.Neighbors = {PatchEdge{"patch-0001", 4, 1.0}, PatchEdge{"patch-0002", 4, 0.7}};
        if (!store.Add(std::move(patch)).ok()) std::abort();
      }
    }
    components_->CreateService();
  }

  fernmarch::bridge::FernmarchService& service() { return components_->service(); }

 private:
  static fernmarch::app::Flags flags() {
    fernmarch::app::Flags f;
    f.port = 0;
    f.noWeb = true;
    return f;
  }

  fernmarch::util::Logger logger_;
  std::unique_ptr<fernmarch::app::Components> components_;
};

v1::QueryPatchesRequest box(double minX, double minZ, double maxX, double maxZ) {
  v1::QueryPatchesRequest request;
  request.set_min_x(minX);
  request.set_min_z(minZ);
  request.set_max_x(maxX);
  request.set_max_z(maxZ);
  return request;
}

void runQueryPatches(benchmark::State& state, const v1::QueryPatchesRequest& request) {
  World world;
  auto& service = world.service();
  int answered = 0;
  for (auto _ : state) {
    v1::QueryPatchesResponse response;
    (void)service.QueryPatches(nullptr, &request, &response);
    answered = response.patches_size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["answered"] = answered;
}

// One chunk: a single patch answered.
void BM_QueryPatches_OneChunk(benchmark::State& state) {
  runQueryPatches(state, box(10, 10, 20, 20));
}
BENCHMARK(BM_QueryPatches_OneChunk);

// 512 x 512 blocks (16 x 16 chunks): 16 patches answered.
void BM_QueryPatches_ClimateRegion(benchmark::State& state) {
  runQueryPatches(state, box(0, 0, 511, 511));
}
BENCHMARK(BM_QueryPatches_ClimateRegion);

// A box beside the patches: none answered, every patch scanned.
void BM_QueryPatches_Empty(benchmark::State& state) {
  runQueryPatches(state, box(100000, 100000, 100100, 100100));
}
BENCHMARK(BM_QueryPatches_Empty);

// Everything: all 10,000 patches answered.
void BM_QueryPatches_All(benchmark::State& state) {
  runQueryPatches(state, box(-1e9, -1e9, 1e9, 1e9));
}
BENCHMARK(BM_QueryPatches_All)->Unit(benchmark::kMillisecond);

// One simulation region (8 x 8 chunks): four patches summed.
void BM_QueryPopulation(benchmark::State& state) {
  World world;
  auto& service = world.service();
  v1::QueryPopulationRequest request;
  request.set_region_x(3);
  request.set_region_z(-4);
  double deer = 0;
  for (auto _ : state) {
    v1::QueryPopulationResponse response;
    (void)service.QueryPopulation(nullptr, &request, &response);
    deer = response.populations().at("deer");
    benchmark::DoNotOptimize(response);
  }
  state.counters["deer"] = deer;
}
BENCHMARK(BM_QueryPopulation);

}  // namespace
