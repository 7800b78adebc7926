// Cost of persistence against a throwaway PostgreSQL cluster on loopback:
// - the entity flush of 100,000 entities (DELETE and one COPY in a
//   transaction) beside a raw COPY of the same rows through psql, run the
//   same way (BEGIN, DELETE, \copy, COMMIT): the flush should stay within
//   1.5 times the raw COPY;
// - the patch flush of 10,000 patches (64 chunks, 20 species, 4 neighbours);
// - the start-up load of 100,000 entities;
// - the simulation tick over those patches alone and while flushes run
//   beside it without pause: a flush copies out under the locks and writes
//   without them, so the tick should barely notice.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/components.h"
#include "persist/db.h"
#include "testing/pg_cluster.h"
#include "util/logger.h"

namespace fernmarch {
namespace {

constexpr int kEntities = 100'000;
constexpr int kPatches = 10'000;
constexpr int kSpecies = 20;
// The export and the import in BM_RawCopyThroughPsql both name this list, so the fields of the
// copied file line up with the table whatever order its columns were declared in.
constexpr char kColumns[] =
    "uuid, species_id, owner_mod_id, x, y, z, sim_state, health, saturation, addon_data, tags, "
    "vs_code, birth_time, age_stage, parent_uuid, home_data, herd_data";

// These ids tie the fixtures together: entities, patch populations and the species registered in
// TickWorld must all use the same strings.
std::string SpeciesID(int i) { return "bench:species-" + std::to_string(100 + i); }

// The result depends on n alone, so separate calls give identical rows and the benchmarks can be
// compared.
std::vector<store::EcoEntity> MakeEntities(int n) {
  std::vector<store::EcoEntity> entities;
  entities.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    store::EcoEntity e;
    // The literal is too big for a 32-bit int, so the sum is 64-bit. With i up to 99,999 it stays
    // at 12 digits, the length of a UUID's last group.
    e.UUID = "5f0c3a1e-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.SpeciesID = SpeciesID(i % kSpecies);
    e.OwnerModID = "bench";
    // The moduli 977 and 613 are distinct primes, so an X and Z pair first repeats after 977 * 613
    // = 598,901 entities, well beyond kEntities.
    e.X = 1000.5 + i % 977;
    e.Y = 64;
    e.Z = -2000.25 + i % 613;
    e.SimState = "idle";
    e.Health = 18.5f;
    e.Saturation = 7.25f;
    e.AddonData = R"({"generation":2,"color":"brown"})";
    e.Tags = std::vector<std::string>{"wild"};
    e.VsCode = "game:hare-male";
    e.BirthTime = 1234.5 + i;
    e.AgeStage = "adult";
    // One row in four has a home, 25,000 of 100,000, so both set and unset home data get written.
    // The home copies X and Z, which must be assigned by now.
    if (i % 4 == 0) {
      e.Home = store::HomeData{.X = e.X,
                               .Y = 64,
                               .Z = e.Z,
                               .HomeType = "burrow",
                               .EstablishedTime = 100,
                               .MateUUID = "",
                               .State = "active",
                               .EntranceSize = "small"};
    }
    entities.push_back(std::move(e));
  }
  return entities;
}

std::vector<simulation::HabitatPatch> MakePatches(int n) {
  std::vector<simulation::HabitatPatch> patches;
  // Finds the smallest square grid that holds n patches: 10,000 gives side 100. The last row may
  // be partly filled for other values of n.
  int side = 1;
  while (side * side < n) ++side;
  for (int i = 0; i < n; ++i) {
    const int gx = i % side;
    const int gz = i / side;
    simulation::HabitatPatch patch;
    patch.ID = simulation::FormatPatchID(i + 1);
    patch.HabitatType = {2, 2, 3};
    // An 8 x 8 block of chunks, filled row by row: c = 13 gives offset (5, 1). The factor 8 on gx
    // and gz makes neighbouring blocks touch without overlapping.
    for (int c = 0; c < 64; ++c) patch.Chunks.push_back({gx * 8 + c % 8, gz * 8 + c / 8});
    for (int s = 0; s < kSpecies; ++s) {
      // Ranges from 20 to 45 (s = 19, i % 7 = 6), so some populations start above the carrying cap
      // of 40.
      patch.Populations[SpeciesID(s)] = 20.0 + s + i % 7;
      patch.CarryingCaps[SpeciesID(s)] = 40;
    }
    const int dx[] = {0, 1, 0, -1};
    const int dz[] = {-1, 0, 1, 0};
    for (int d = 0; d < 4; ++d) {
      const int nx = gx + dx[d];
      const int nz = gz + dz[d];
      // Skips cells off the grid, so border patches have fewer than four neighbours. Without the
      // nx test, x = 100 in row 0 would wrap to the first patch of row 1. The last test covers a
      // partly filled final row.
      if (nx < 0 || nz < 0 || nx >= side || nz * side + nx >= n) continue;
      // Must number patches as patch.ID does, from 1: on a side of 100, the first patch links to
      // numbers 2 and 101.
      patch.Neighbors.push_back({simulation::FormatPatchID(nz * side + nx + 1), 8, 0.8});
    }
    patch.ExploredFraction = 1;
    patches.push_back(std::move(patch));
  }
  return patches;
}

// The cluster, one database and a handle on it, made once for the program.
struct Database {
  Database() {
    // Checked before NewDatabase is called on the cluster. A failure ends the program, since
    // nothing here can run without it.
    if (!testing::PgCluster::Shared().ok()) {
      std::fprintf(stderr, "test cluster: %s\n", testing::PgCluster::Shared().error().c_str());
      std::abort();
    }
    conn = testing::PgCluster::Shared().NewDatabase();
    db = std::move(persist::DB::Connect(conn, logger).value());
    if (!db->Migrate().ok()) std::abort();
  }
  static Database& Get() {
    static Database database;
    return database;
  }
  // Declared before db, so it is destroyed after the handle that was given it.
  util::Logger logger{[](std::string_view) {}};
  std::string conn;
  std::unique_ptr<persist::DB> db;
};

void BM_EntityFlush(benchmark::State& state) {
  Database& d = Database::Get();
  const std::vector<store::EcoEntity> entities = MakeEntities(kEntities);
  for (auto _ : state) {
    if (!d.db->FlushEntities(entities).ok()) state.SkipWithError("flush failed");
  }
  // The rate multiplies the rows by the iterations and divides by the time: two flushes in one
  // second report 200,000.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kEntities),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
// Real time, because the server does much of the work in another process, which this thread's CPU
// time leaves out.
BENCHMARK(BM_EntityFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same rows, as the flush wrote them, copied in by psql.
void BM_RawCopyThroughPsql(benchmark::State& state) {
  Database& d = Database::Get();
  if (!d.db->FlushEntities(MakeEntities(kEntities)).ok()) state.SkipWithError("flush failed");
  const std::string rows = "/tmp/fernmarch-bench-entities.copy";
  const std::string script = "/tmp/fernmarch-bench-copy.sql";
  // ON_ERROR_STOP makes psql exit with a non-zero status when a script statement fails; otherwise
  // the check in the loop could miss a failed copy.
  const std::string psql =
      "/usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 \"" + d.conn + "\" ";
  if (std::system((psql + "-c \"\\copy entities (" + kColumns + ") TO '" + rows + "'\"").c_str()) !=
      0) {
    state.SkipWithError("psql export failed");
    return;
  }
  {
    // The inner scope closes the stream, so the script is fully written before psql reads it.
    std::ofstream out(script);
    out << "BEGIN;\nDELETE FROM entities;\n\\copy entities (" << kColumns << ") FROM '" << rows
        << "'\nCOMMIT;\n";
  }
  const std::string command = psql + "-f " + script;
  for (auto _ : state) {
    // Each iteration starts a new psql, so process start and connecting count towards the raw
    // figure.
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql copy failed");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kEntities),
                                                benchmark::Counter::kIsIterationInvariantRate);
  std::remove(rows.c_str());
  std::remove(script.c_str());
}
BENCHMARK(BM_RawCopyThroughPsql)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_EntityLoad(benchmark::State& state) {
  Database& d = Database::Get();
  if (!d.db->FlushEntities(MakeEntities(kEntities)).ok()) state.SkipWithError("flush failed");
  for (auto _ : state) {
    auto loaded = d.db->LoadAllEntities();
    // The exact count also catches rows left by earlier benchmarks, which share this database.
    if (!loaded.ok() || loaded->size() != kEntities) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_EntityLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_PatchFlush(benchmark::State& state) {
  Database& d = Database::Get();
  const std::vector<simulation::HabitatPatch> patches = MakePatches(kPatches);
  for (auto _ : state) {
    if (!d.db->FlushPatches(patches).ok()) state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_PatchFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The process's components over the database, with the tick world of
// tick_bench (10,000 patches, 20 species, 4 neighbours) and 100,000 entities.
struct TickWorld {
  TickWorld() {
    app::Flags flags;
    flags.port = 0;
    flags.noWeb = true;
    flags.db = testing::PgCluster::Shared().NewDatabase();
    components = std::make_unique<app::Components>(flags, logger);
    if (!components->ConnectAndLoad().ok()) std::abort();
    for (int s = 0; s < kSpecies; ++s) {
      simulation::SpeciesParams p;
      p.SpeciesID = SpeciesID(s);
      p.GrowthRate = 0.5;
      p.CarryingCap = 40;
      p.MinPop = 2;
      p.MaxPop = 60;
      components->engine().RegisterSpecies(p, {{"game:x", 1}}, "bench");
    }
    for (simulation::HabitatPatch& patch : MakePatches(kPatches)) {
      (void)components->patchStore().Add(std::move(patch));
    }
    components->entityStore().LoadFrom(MakeEntities(kEntities));
    // An untimed first tick, at the time worldTime starts from, keeps first-tick work out of the
    // figures.
    components->engine().TickAllPatches(1);
  }
  static TickWorld& Get() {
    static TickWorld world;
    return world;
  }
  util::Logger logger{[](std::string_view) {}};
  std::unique_ptr<app::Components> components;
  // Kept here rather than in the benchmark, so time carries on forward when the function is run
  // again on the same world.
  double worldTime = 1;
};

// range(0): 0 alone, 1 with flushes running beside the ticks.
void BM_TickBesideFlush(benchmark::State& state) {
  TickWorld& w = TickWorld::Get();
  std::atomic<bool> stop{false};
  std::atomic<int> flushes{0};
  std::thread flusher;
  if (state.range(0) == 1) {
    // The thread uses this function's locals by reference, so it must be joined before they go out
    // of scope.
    flusher = std::thread([&] {
      while (!stop.load()) {
        w.components->persistedState()->FlushAll();
        flushes.fetch_add(1);
      }
    });
  }
  for (auto _ : state) {
    w.worldTime += 1;
    w.components->engine().TickAllPatches(w.worldTime);
  }
  stop.store(true);
  // Waits for the flush in progress, outside the timed loop. With argument 0 no thread was
  // started, and joining it would throw.
  if (flusher.joinable()) flusher.join();
  state.counters["flushes"] = flushes.load();
}
BENCHMARK(BM_TickBesideFlush)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);

}  // namespace
}  // namespace fernmarch
