// Entity store lookups and writes with 100,000 entities: 10 per chunk over a
// 100 x 100 chunk square, 1% of them settlers tagged "settlement". GetInChunk
// should beat All() by far more than 100x at this size.
//
// BM_ResidentBytesPerCreature reports what a stored creature costs in
// resident memory: the growth of the resident set over 100,000 creatures
// shaped as a spawn hands them to the game (or as breeding makes them),
// divided by their number.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/entity_store.h"

namespace {

using fernmarch::store::EcoEntity;
using fernmarch::store::EntityStore;
using fernmarch::store::HomeData;

constexpr int kEntities = 100000;
constexpr int kPerChunk = 10;
constexpr int kSide = 100;  // Chunks per side: kSide * kSide * kPerChunk == kEntities.

EcoEntity MakeEntity(int i) {
  const int chunk = i / kPerChunk;
  EcoEntity e;
  e.UUID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  e.SpeciesID = i % 100 == 0 ? "settlement:farmer" : "wolf";
  e.OwnerModID = "fauna";
  e.X = (chunk % kSide - kSide / 2) * 32.0 + (i % kPerChunk) * 3.1;
  e.Y = 70;
  e.Z = (chunk / kSide - kSide / 2) * 32.0 + 7.5;
  e.SimState = "idle";
  e.Health = 10;
  e.Saturation = 5;
  e.AddonData = R"({"task":"wander","mood":"calm"})";
  e.VsCode = "wolf-male";
  e.AgeStage = "adult";
  if (i % 100 == 0) {
    e.Tags = std::vector<std::string>{"settlement", "village-" + std::to_string(i / 1000)};
  }
  if (i % 4 == 0) e.Home = HomeData{e.X, e.Y, e.Z, "den", 1, "", "active", "small"};
  return e;
}

// A creature as the spawn manager makes it for the game (`bred` false): an
// adult with a "<species>-<63-bit number>" UUID, one of the species' codes,
// and no addon data, tags, parent, home or herd. With `bred`, a litter's young
// as breeding makes it: a "-juv-" UUID, the juvenile code and its parent's
// UUID.
EcoEntity Creature(int i, bool bred, std::mt19937_64& rng) {
  static const std::string kSpecies[] = {"fernmarch-sim:deer", "fernmarch-sim:wolf"};
  static const std::string kCodes[] = {"game:deer-roe-female", "game:wolf-male"};
  static const std::string kJuvenileCodes[] = {"game:deer-roe-fawn", "game:wolf-pup"};
  const int chunk = i / kPerChunk;
  std::uniform_real_distribution<double> within(0, 32);
  EcoEntity e;
  if (bred) {
    e.UUID = fmt::format("{}-juv-{}", kSpecies[i % 2], rng() >> 1);
    e.ParentUUID = fmt::format("{}-{}", kSpecies[i % 2], rng() >> 1);
  } else {
    e.UUID = fmt::format("{}-{}", kSpecies[i % 2], rng() >> 1);
  }
  e.SpeciesID = kSpecies[i % 2];
  e.OwnerModID = "fernmarch-sim";
  e.X = (chunk % kSide - kSide / 2) * 32.0 + within(rng);
  e.Y = 70;
  e.Z = (chunk / kSide - kSide / 2) * 32.0 + within(rng);
  e.SimState = "idle";
  e.Health = 20;
  e.Saturation = 10;
  e.VsCode = bred ? kJuvenileCodes[i % 2] : kCodes[i % 2];
  e.BirthTime = 1000 + i % 500;
  e.AgeStage = bred ? "juvenile" : "adult";
  return e;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Registered first, so that no earlier benchmark leaves freed memory behind
// for the store to reuse; each run gives what it freed back to the system.
// arg 0: spawned adults; 1: bred young, with a parent UUID.
void BM_ResidentBytesPerCreature(benchmark::State& state) {
  const bool bred = state.range(0) == 1;
  double perCreature = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = ResidentBytes();
    {
      EntityStore store;
      std::mt19937_64 rng(20261231);
      for (int i = 0; i < kEntities; ++i) store.Add(Creature(i, bred, rng));
      perCreature = static_cast<double>(ResidentBytes() - before) / kEntities;
      benchmark::DoNotOptimize(store.Count());
    }
    malloc_trim(0);
  }
  state.counters["bytes_per_creature"] = perCreature;
  state.counters["sizeof_EcoEntity"] = sizeof(EcoEntity);
  state.counters["sizeof_HomeData"] = sizeof(fernmarch::store::HomeData);
  state.counters["sizeof_HerdMembership"] = sizeof(fernmarch::store::HerdMembership);
}
BENCHMARK(BM_ResidentBytesPerCreature)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::unique_ptr<EntityStore> MakeStore() {
  auto store = std::make_unique<EntityStore>();
  std::vector<EcoEntity> entities;
  entities.reserve(kEntities);
  for (int i = 0; i < kEntities; ++i) entities.push_back(MakeEntity(i));
  store->LoadFrom(std::move(entities));
  return store;
}

void BM_GetInChunk(benchmark::State& state) {
  auto store = MakeStore();
  int32_t n = 0;
  for (auto _ : state) {
    const int32_t chunk = n++ % (kSide * kSide);
    auto found = store->GetInChunk(chunk % kSide - kSide / 2, chunk / kSide - kSide / 2);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kPerChunk);
}
BENCHMARK(BM_GetInChunk);

void BM_GetInChunks9(benchmark::State& state) {
  auto store = MakeStore();
  std::vector<EntityStore::ChunkPos> chunks;
  for (int32_t x = -1; x <= 1; ++x) {
    for (int32_t z = -1; z <= 1; ++z) chunks.emplace_back(x, z);
  }
  for (auto _ : state) {
    auto found = store->GetInChunks(chunks);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * 9 * kPerChunk);
}
BENCHMARK(BM_GetInChunks9);

void BM_GetByTag(benchmark::State& state) {
  auto store = MakeStore();
  for (auto _ : state) {
    auto found = store->GetByTag("settlement");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * (kEntities / 100));
}
BENCHMARK(BM_GetByTag);

void BM_All(benchmark::State& state) {
  auto store = MakeStore();
  for (auto _ : state) {
    auto all = store->All();
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_All)->Unit(benchmark::kMillisecond);

// A filtered walk that copies only its matches (1 % of the store).
void BM_SelectOnePercent(benchmark::State& state) {
  auto store = MakeStore();
  for (auto _ : state) {
    auto found = store->Select([](const EcoEntity& e) { return e.SpeciesID != "wolf"; });
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SelectOnePercent)->Unit(benchmark::kMillisecond);

// A filtered walk that copies nothing, over 20 species whose creatures are
// interleaved, as the lifecycle pass walks its creatures.
void BM_SelectNoneOfManySpecies(benchmark::State& state) {
  EntityStore store;
  for (int i = 0; i < kEntities; ++i) {
    EcoEntity e = MakeEntity(i);
    e.SpeciesID = "bench:species-" + std::to_string(100 + i % 20);
    e.AgeStage = (i / 20) % 2 == 0 ? "adult" : "juvenile";
    e.BirthTime = 1000 + i % 7;
    store.Add(std::move(e));
  }
  std::unordered_map<std::string, int> registry;
  for (int k = 0; k < 20; ++k) registry["bench:species-" + std::to_string(100 + k)] = k;
  for (auto _ : state) {
    auto found = store.Select([&registry](const EcoEntity& e) {
      const auto species = registry.find(e.SpeciesID);
      return species == registry.end() || (e.AgeStage == "adult" && e.BirthTime < 0);
    });
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_SelectNoneOfManySpecies)->Unit(benchmark::kMillisecond);

// Replaces a stored entity with a record one chunk over, so both indexes are
// maintained on every call.
void BM_Add(benchmark::State& state) {
  auto store = MakeStore();
  std::vector<EcoEntity> records;
  for (int i = 0; i < 1000; ++i) records.push_back(MakeEntity(i * 97));
  int n = 0;
  for (auto _ : state) {
    EcoEntity e = records[n % records.size()];
    e.X += (n / records.size()) % 2 == 0 ? 32 : 0;
    ++n;
    store->Add(std::move(e));
  }
}
BENCHMARK(BM_Add);

// arg 0: the reported position stays in the entity's chunk; 1: it crosses into
// the next chunk and back.
void BM_UpdateFromVsState(benchmark::State& state) {
  auto store = MakeStore();
  const bool crossChunk = state.range(0) == 1;
  std::vector<EcoEntity> records;
  for (int i = 0; i < 1000; ++i) records.push_back(MakeEntity(i * 97));
  int n = 0;
  for (auto _ : state) {
    const EcoEntity& e = records[n % records.size()];
    const bool out = (n / records.size()) % 2 == 0;
    ++n;
    const double x = e.X + (crossChunk && out ? 32 : 0.25);
    benchmark::DoNotOptimize(store->UpdateFromVsState(e.UUID, x, e.Y, e.Z, 9, 4, ""));
  }
}
BENCHMARK(BM_UpdateFromVsState)->Arg(0)->Arg(1);

// Update through a callback, as a sync applies a reported state (arg 0: the
// position moves within the entity's chunk) or as breeding marks a parent
// (arg 1: one time field changes).
void BM_Update(benchmark::State& state) {
  auto store = MakeStore();
  const bool breeding = state.range(0) == 1;
  std::vector<EcoEntity> records;
  for (int i = 0; i < 1000; ++i) records.push_back(MakeEntity(i * 97));
  int n = 0;
  for (auto _ : state) {
    const EcoEntity& e = records[n % records.size()];
    const double shift = (n / records.size()) % 2 == 0 ? 0.25 : 0;
    ++n;
    bool found = false;
    if (breeding) {
      found = store->Update(e.UUID, [n](EcoEntity& stored) { stored.LastBreedTime = n; });
    } else {
      found = store->Update(e.UUID, [&e, shift](EcoEntity& stored) {
        stored.X = e.X + shift;
        stored.Y = e.Y;
        stored.Z = e.Z;
        stored.Health = 9;
        stored.Saturation = 4;
      });
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Update)->Arg(0)->Arg(1);

}  // namespace
