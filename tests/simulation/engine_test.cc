/*
 * Checks the engine's species registry, predation switch, patch accessors and Clear, first on one
 * thread and then under races. Tests build small records with free helper functions, pass them to
 * RegisterSpecies or LoadSpecies or add patches straight to the patch store, and read the outcome
 * back through snapshots, accessors and captured log lines. Engine and stores live together in one
 * EngineWithStores, so a patch added to the store shows up through the engine without a further
 * call. Clocks and pending spawns are reached through a peer that takes the engine's own lock. A
 * logger has to outlive the world built on it.
 */
#include "simulation/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulation/patch_store.h"
#include "simulation/test_species.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {

// Reaches the state that only the tick and the spawn handlers change.
class EngineTestPeer {
 public:
  // Both clocks change under one exclusive hold of the lock, so no other holder of it sees one new
  // value beside one old. They are set apart from each other because Clear treats them
  // differently: it zeroes the migration time and keeps the world time.
  static void SetClocks(Engine& engine, double worldTime, double migrationTime) {
    std::unique_lock lock(engine.mu_);
    engine.lastWorldTime_ = worldTime;
    engine.lastMigrationTime_ = migrationTime;
  }
  // Puts a record in directly, so a test can have a pending spawn without first setting up a patch
  // that is short of creatures.
  static void AddPendingSpawn(Engine& engine, const std::string& uuid, PendingSpawn spawn) {
    std::unique_lock lock(engine.mu_);
    engine.pendingSpawns_.Add(uuid, std::move(spawn));
  }
  // A shared hold is enough here, since the count is only read.
  static size_t PendingSpawnCount(Engine& engine) {
    std::shared_lock lock(engine.mu_);
    return engine.pendingSpawns_.RecordCount();
  }
  // Whether another thread could take the engine's lock shared right now.
  static bool LockIsFree(Engine& engine) {
    // The attempt is made on a new thread because trying a shared mutex that the calling thread
    // already holds is undefined behaviour. The join comes before the return, so the plain bool is
    // written and read without a race.
    bool free = false;
    std::thread([&] {
      free = engine.mu_.try_lock_shared();
      if (free) engine.mu_.unlock_shared();
    }).join();
    return free;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The defaults show up in the registration log as r=1.00 and K=10. Tests override the growth rate
// where they need to tell two records of the same id apart.
SpeciesParams Species(const std::string& id, double growthRate = 1, double carryingCap = 10) {
  SpeciesParams params;
  params.SpeciesID = id;
  params.GrowthRate = growthRate;
  params.CarryingCap = carryingCap;
  return params;
}

// The non-empty PreysOn list is what sets this apart from Species. The prey id is just a string
// here: the switch tests name m:prey in engines where it is never registered.
SpeciesParams Predator(const std::string& id, const std::string& prey) {
  SpeciesParams params = Species(id);
  params.PreysOn = {PredationParams{prey, 0.5, 0.1, 0.2}};
  return params;
}

// The order given is kept, which matters because the registration log line names the first code.
std::vector<WeightedCode> Codes(std::initializer_list<const char*> codes) {
  std::vector<WeightedCode> out;
  for (const char* code : codes) out.push_back(WeightedCode{code, 1.0f});
  return out;
}

// ID stays unset. The tests rely on the store numbering patches in the order they are added, from
// patch-0001.
HabitatPatch PatchAt(std::vector<ChunkPos> chunks) {
  HabitatPatch patch;
  patch.Chunks = std::move(chunks);
  return patch;
}

// Gives a test one engine with its log captured. Tests that need a different logger, other options
// or a new engine for each case build another world beside it.
class EngineTest : public ::testing::Test {
 protected:
  // A fresh engine over fresh stores of its own.
  static std::unique_ptr<testing::EngineWithStores> NewWorld(util::Logger& logger) {
    // Fixed seeds keep runs repeatable. The world sits on the heap, so its address stays the same
    // when the unique_ptr is moved, and pointers taken into it remain good.
    return std::make_unique<testing::EngineWithStores>(
        logger, EngineOptions{.spawnSeed = 1, .breedingSeed = 2});
  }

  // Declaration order matters: log_ must exist before world_ is built on its logger, and world_
  // before patches_ and engine_ refer into it. Destruction runs in reverse, so the logger outlives
  // the engine.
  util::LogCapture log_;
  std::unique_ptr<testing::EngineWithStores> world_ = NewWorld(log_.logger());
  PatchStore& patches_ = world_->patches;
  Engine* const engine_ = &world_->engine;
};

// ---- Predator-prey switch ---------------------------------------------------

enum class Step { kPrey, kPredator, kLoadPredator, kPredatorReplacedWithoutPrey, kClear };

// The switch is one-way between clears. Replacing the sole predator with a record that has no prey
// leaves it on, so it cannot be worked out from the species currently registered.
TEST_F(EngineTest, PredationModelTurnsOnWithFirstPreyListAndOffOnlyByClear) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool want;
  };
  const Case kCases[] = {
      {"fresh engine", {}, false},
      {"prey alone", {Step::kPrey}, false},
      {"predator", {Step::kPredator}, true},
      {"restored predator", {Step::kLoadPredator}, true},
      {"predator replaced by a species without prey", {Step::kPredatorReplacedWithoutPrey}, true},
      {"cleared", {Step::kPrey, Step::kPredator, Step::kClear}, false},
      {"prey after clear", {Step::kPredator, Step::kClear, Step::kPrey}, false},
      {"predator after clear", {Step::kPredator, Step::kClear, Step::kPredator}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    util::LogCapture log;
    // A new world for each case, because the switch stays on once set and would leak from one case
    // into the next.
    auto world = NewWorld(log.logger());
    Engine* engine = &world->engine;
    for (Step step : c.steps) {
      switch (step) {
        case Step::kPrey:
          engine->RegisterSpecies(Species("m:prey"), Codes({"game:prey"}), "m");
          break;
        case Step::kPredator:
          engine->RegisterSpecies(Predator("m:pred", "m:prey"), Codes({"game:pred"}), "m");
          break;
        case Step::kLoadPredator:
          engine->LoadSpecies(Predator("m:pred", "m:prey"), Codes({"game:pred"}), "m");
          break;
        case Step::kPredatorReplacedWithoutPrey:
          // The same id is registered twice, first with prey and then without, so the end state
          // holds no predator at all and the switch must still read true.
          engine->RegisterSpecies(Predator("m:pred", "m:prey"), Codes({"game:pred"}), "m");
          engine->RegisterSpecies(Species("m:pred"), Codes({"game:pred"}), "m");
          break;
        case Step::kClear:
          engine->Clear();
          break;
      }
    }
    EXPECT_EQ(engine->UsePredationModel(), c.want);
  }
}

// ---- Registration -------------------------------------------------------------

TEST_F(EngineTest, SameIdReplacesParamsCodesAndOwner) {
  // The two calls share the id and differ in parameters, codes and owner, so a leftover of the
  // first in any of the three maps shows up below.
  engine_->RegisterSpecies(Species("m:deer", 0.5, 20), Codes({"game:deer-a"}), "first");
  engine_->RegisterSpecies(Species("m:deer", 0.7, 30), Codes({"game:deer-b", "game:deer-c"}),
                           "second");

  SpeciesSnapshotMaps snapshot = engine_->SpeciesSnapshot();
  ASSERT_EQ(snapshot.params.size(), 1u);
  ASSERT_EQ(snapshot.codes.size(), 1u);
  ASSERT_EQ(snapshot.owners.size(), 1u);
  EXPECT_EQ(*snapshot.params.at("m:deer"), Species("m:deer", 0.7, 30));
  EXPECT_EQ(*snapshot.codes.at("m:deer"), Codes({"game:deer-b", "game:deer-c"}));
  EXPECT_EQ(snapshot.owners.at("m:deer"), "second");
}

// At its bound the registry takes no new species, logging nothing for them,
// and still replaces the ones it has; restored species are taken as stored.
TEST_F(EngineTest, RegistryRefusesNewSpeciesAtItsBound) {
  EngineOptions options;
  options.maxSpecies = 2;
  testing::EngineWithStores world(log_.logger(), options);
  Engine& engine = world.engine;
  EXPECT_TRUE(engine.RegisterSpecies(Species("m:a"), Codes({"game:a"}), "m"));
  EXPECT_TRUE(engine.RegisterSpecies(Species("m:b"), Codes({"game:b"}), "m"));
  // The two accepted registrations each wrote a line. Dropping those makes the emptiness check
  // below speak for the refused species alone.
  log_.Clear();
  EXPECT_FALSE(engine.RegisterSpecies(Species("m:c"), Codes({"game:c"}), "m"));
  EXPECT_THAT(log_.Lines(), IsEmpty());
  // The registry is full at this point, so this passes only if a known id is told apart from a new
  // one before the bound is applied.
  EXPECT_TRUE(engine.RegisterSpecies(Species("m:b", 0.25), Codes({"game:b"}), "m"));
  EXPECT_EQ(engine.SpeciesSnapshot().params.at("m:b")->GrowthRate, 0.25);
  EXPECT_EQ(engine.SpeciesCount(), 2u);
  // Loading ignores the bound and takes the count to 3 with maxSpecies at 2.
  engine.LoadSpecies(Species("m:d"), Codes({"game:d"}), "m");
  EXPECT_EQ(engine.SpeciesCount(), 3u);
  // With 3 species held against a bound of 2, the refusal must hold above the bound as well as at
  // it. A test for equality alone would let this one in.
  EXPECT_FALSE(engine.RegisterSpecies(Species("m:e"), Codes({"game:e"}), "m"));
}

TEST_F(EngineTest, LoadSpeciesRegistersAndReplacesWithoutLogging) {
  engine_->LoadSpecies(Species("m:deer", 0.5), Codes({"game:deer"}), "m");
  // The second load has no codes. The empty list replaces the old one, and the id keeps its entry
  // in the codes map, so the lookup below finds an empty vector.
  engine_->LoadSpecies(Species("m:deer", 0.9), {}, "other");

  EXPECT_TRUE(engine_->HasSpecies());
  SpeciesSnapshotMaps snapshot = engine_->SpeciesSnapshot();
  EXPECT_EQ(snapshot.params.at("m:deer")->GrowthRate, 0.9);
  EXPECT_THAT(*snapshot.codes.at("m:deer"), IsEmpty());
  EXPECT_EQ(snapshot.owners.at("m:deer"), "other");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(EngineTest, RegistrationLogLine) {
  struct Case {
    const char* name;
    SpeciesParams params;
    std::vector<WeightedCode> codes;
    const char* owner;
    const char* want;
  };
  // The rounding case uses 0.125 and 2.5 because both are exact in binary and so are true ties:
  // they print as 0.12 and 2, where rounding half up would give 0.13 and 3.
  const Case kCases[] = {
      {"empty code list still registers",
       Species("m:ghost", 1, 10),
       {},
       "m",
       "Simulation: registered species m:ghost (r=1.00, K=10, code=, codes=0, owner=m, "
       "predation=0)"},
      {"first code and count", Predator("m:wolf", "m:deer"), Codes({"game:wolf", "game:wolf-b"}),
       "wolves",
       "Simulation: registered species m:wolf (r=1.00, K=10, code=game:wolf, codes=2, "
       "owner=wolves, predation=1)"},
      // Halfway values round to even, as printf does.
      {"printf rounding", Species("m:r", 0.125, 2.5), Codes({"game:r"}), "",
       "Simulation: registered species m:r (r=0.12, K=2, code=game:r, codes=1, owner=, "
       "predation=0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one engine, so earlier lines are dropped first. ElementsAre then requires
    // exactly one line for each registration.
    log_.Clear();
    engine_->RegisterSpecies(c.params, c.codes, c.owner);
    EXPECT_THAT(log_.Lines(), ElementsAre(c.want));
    EXPECT_EQ(engine_->SpeciesSnapshot().params.count(c.params.SpeciesID), 1u);
  }
}

TEST_F(EngineTest, LogLineIsWrittenAfterTheLockIsReleased) {
  // The probe runs inside the log call itself and looks at the engine from there. It reads the
  // engine pointer through a reference capture, so nothing may be logged before that pointer is
  // set.
  bool lockFree = false;
  bool registered = false;
  Engine* engine = nullptr;
  util::Logger probe([&](std::string_view) {
    lockFree = EngineTestPeer::LockIsFree(*engine);
    // The snapshot is taken only if the lock was found free. Asking for it on the thread that
    // still holds the lock could block forever, so a regression fails the test instead of hanging
    // it.
    registered = lockFree && engine->SpeciesSnapshot().params.count("m:deer") == 1;
  });
  auto owned = NewWorld(probe);
  engine = &owned->engine;

  engine->RegisterSpecies(Species("m:deer"), Codes({"game:deer"}), "m");

  EXPECT_TRUE(lockFree);
  EXPECT_TRUE(registered);
}

TEST_F(EngineTest, RegisterTestSpeciesLogsBothAndRegistersTabledValues) {
  RegisterTestSpecies(*engine_);

  // The order is part of the check: the prey is registered before the predator that lists it.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("Simulation: registered species fernmarch:test-prey (r=2.00, K=40, "
                          "code=game:hare-european-adult-male, codes=1, owner=fernmarch, "
                          "predation=0)",
                          "Simulation: registered species fernmarch:test-predator (r=0.20, K=6, "
                          "code=game:fox-red-adult-male, codes=1, owner=fernmarch, "
                          "predation=1)"));
  EXPECT_TRUE(engine_->UsePredationModel());

  SpeciesSnapshotMaps snapshot = engine_->SpeciesSnapshot();
  const SpeciesParams& prey = *snapshot.params.at("fernmarch:test-prey");
  EXPECT_EQ(prey.MinPop, 2);
  EXPECT_EQ(prey.MaxPop, 60);
  EXPECT_THAT(prey.SeasonalPresence,
              ElementsAre(0.7, 0.7, 0.8, 1.0, 1.0, 1.0, 1.0, 1.0, 0.9, 0.8, 0.7, 0.7));
  EXPECT_THAT(prey.PreysOn, IsEmpty());
  EXPECT_EQ(prey.PredationVulnerability, 1.0);

  const SpeciesParams& predator = *snapshot.params.at("fernmarch:test-predator");
  EXPECT_EQ(predator.MinPop, 1);
  EXPECT_EQ(predator.MaxPop, 12);
  EXPECT_THAT(predator.SeasonalPresence, ::testing::Each(1.0));
  EXPECT_THAT(predator.PreysOn, ElementsAre(PredationParams{"fernmarch:test-prey", 0.5, 0.1, 0.2}));
  EXPECT_EQ(predator.PredationVulnerability, 0);

  // Both species leave the optional sections unset and the habitat list empty, so they carry no
  // limits beyond the numbers checked above.
  for (const SpeciesParams* species : {&prey, &predator}) {
    EXPECT_FALSE(species->Climate || species->SpawnInfo || species->Lifecycle || species->HerdCfg ||
                 species->HomeCfg);
    EXPECT_THAT(species->HabitatTypes, IsEmpty());
  }
  EXPECT_THAT(*snapshot.codes.at("fernmarch:test-prey"),
              ElementsAre(WeightedCode{"game:hare-european-adult-male", 1.0f}));
  EXPECT_THAT(*snapshot.codes.at("fernmarch:test-predator"),
              ElementsAre(WeightedCode{"game:fox-red-adult-male", 1.0f}));
  EXPECT_EQ(snapshot.owners.at("fernmarch:test-prey"), "fernmarch");
  EXPECT_EQ(snapshot.owners.at("fernmarch:test-predator"), "fernmarch");
}

// ---- Snapshots ----------------------------------------------------------------

TEST_F(EngineTest, SnapshotIsUnchangedByLaterRegistrationsAndSharesRecords) {
  engine_->RegisterSpecies(Species("m:a", 0.5), Codes({"game:a"}), "m");
  SpeciesSnapshotMaps before = engine_->SpeciesSnapshot();
  // The raw pointer stays valid through the later replacement and Clear because the snapshot
  // shares ownership of the record.
  const SpeciesParams* record = before.params.at("m:a").get();
  EXPECT_EQ(engine_->SpeciesSnapshot().params.at("m:a").get(), record)
      << "a registered record is shared, not copied";

  // Three kinds of change follow: a new id, a replaced id and a clear. The old snapshot would show
  // them if it shared the engine's maps or if replacing a species edited its record in place.
  engine_->RegisterSpecies(Species("m:b"), Codes({"game:b"}), "m");
  engine_->RegisterSpecies(Species("m:a", 0.9), Codes({"game:a2"}), "other");
  engine_->Clear();

  ASSERT_EQ(before.params.size(), 1u);
  EXPECT_EQ(before.params.at("m:a")->GrowthRate, 0.5);
  EXPECT_EQ(*before.codes.at("m:a"), Codes({"game:a"}));
  EXPECT_THAT(before.owners,
              UnorderedElementsAre(std::pair<const std::string, std::string>("m:a", "m")));
}

// ---- Clear --------------------------------------------------------------------

TEST_F(EngineTest, ClearEmptiesRegistryAndPatchesButKeepsWorldTime) {
  PatchStore& patches = patches_;
  ASSERT_TRUE(patches.Add(PatchAt({{0, 0}, {1, 0}})).ok());
  RegisterTestSpecies(*engine_);
  // Both clocks start away from zero, so a reset can be told from a kept value: 480 must become 0
  // while 500 stays.
  EngineTestPeer::SetClocks(*engine_, 500, 480);
  EngineTestPeer::AddPendingSpawn(
      *engine_, "uuid-1", {"fernmarch:test-prey", "patch-0001", std::chrono::system_clock::now()});

  engine_->Clear();

  EXPECT_FALSE(engine_->HasSpecies());
  SpeciesSnapshotMaps snapshot = engine_->SpeciesSnapshot();
  EXPECT_THAT(snapshot.params, IsEmpty());
  EXPECT_THAT(snapshot.codes, IsEmpty());
  EXPECT_THAT(snapshot.owners, IsEmpty());
  EXPECT_EQ(EngineTestPeer::PendingSpawnCount(*engine_), 0u);
  EXPECT_FALSE(engine_->UsePredationModel());
  EXPECT_EQ(engine_->LastMigrationTime(), 0);
  EXPECT_EQ(engine_->LastWorldTime(), 500);
  EXPECT_EQ(patches.Count(), 0);
  EXPECT_FALSE(engine_->HasPatches());
  // The count covers the stored patches and this covers the lookup by chunk. An index entry left
  // behind would still return the dropped patch.
  EXPECT_EQ(engine_->GetPatchByChunk(0, 0), nullptr);

  // The engine stays usable.
  RegisterTestSpecies(*engine_);
  EXPECT_TRUE(engine_->HasSpecies());
}

TEST_F(EngineTest, ClearOverAnEmptyPatchStore) {
  RegisterTestSpecies(*engine_);
  engine_->Clear();
  EXPECT_FALSE(engine_->HasSpecies());
  EXPECT_EQ(engine_->PatchCount(), 0);
}

// ---- Patch accessors ----------------------------------------------------------

TEST_F(EngineTest, PatchAccessorsOverAnEmptyPatchStore) {
  EXPECT_FALSE(engine_->HasPatches());
  EXPECT_EQ(engine_->PatchCount(), 0);
  EXPECT_THAT(engine_->AllPatches(), IsEmpty());
  EXPECT_EQ(engine_->GetPatchByChunk(0, 0), nullptr);
  int visited = 0;
  engine_->VisitPatches([&](const HabitatPatch&) { ++visited; });
  EXPECT_EQ(visited, 0);
}

TEST_F(EngineTest, PatchAccessorsReachTheStore) {
  PatchStore& patches = patches_;
  EXPECT_FALSE(engine_->HasPatches()) << "an empty store holds no patches";

  ASSERT_TRUE(patches.Add(PatchAt({{0, 0}, {1, 0}})).ok());
  ASSERT_TRUE(patches.Add(PatchAt({{-1, -1}})).ok());

  EXPECT_TRUE(engine_->HasPatches());
  EXPECT_EQ(engine_->PatchCount(), 2);
  EXPECT_EQ(engine_->AllPatches().size(), 2u);
  ASSERT_NE(engine_->GetPatchByChunk(1, 0), nullptr);
  EXPECT_EQ(engine_->GetPatchByChunk(1, 0)->ID, "patch-0001");
  ASSERT_NE(engine_->GetPatchByChunk(-1, -1), nullptr);
  EXPECT_EQ(engine_->GetPatchByChunk(-1, -1)->ID, "patch-0002");
  // Chunk (2,0) borders patch-0001 but belongs to no patch. The lookup is exact and yields null,
  // not the nearest patch.
  EXPECT_EQ(engine_->GetPatchByChunk(2, 0), nullptr);

  // A multiset, because patch-0001 covers two chunks. A visit made once per chunk would list it
  // twice, which a set would hide.
  std::multiset<std::string> visited;
  engine_->VisitPatches([&](const HabitatPatch& patch) { visited.insert(patch.ID); });
  EXPECT_THAT(visited, UnorderedElementsAre("patch-0001", "patch-0002"));
}

// Small boxes go through the chunk index, large ones through a scan; both
// must visit exactly the patches a brute-force check finds, each once.
TEST_F(EngineTest, VisitPatchesInChunkBoxMatchesABruteForceCheck) {
  PatchStore& patches = patches_;
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // 120 patches of three chunks in an L around (-30..29, -2..1), and two at
  // the ends of the grid.
  for (int32_t x = -30; x < 30; ++x) {
    for (int32_t z : {-2, 1}) {
      // For x=5, z=-2 the chunks are (5,-2), (5,-1) and (105,-2); for z=1 the second one is (5,0).
      // No chunk is shared between patches, so each Add is expected to succeed. The far third
      // chunk makes a patch reachable from a box that misses its other two.
      ASSERT_TRUE(patches.Add(PatchAt({{x, z}, {x, z + (z < 0 ? 1 : -1)}, {x + 100, z}})).ok());
    }
  }
  ASSERT_TRUE(patches.Add(PatchAt({{kMax, kMax}})).ok());
  ASSERT_TRUE(patches.Add(PatchAt({{kMin, kMin}})).ok());

  // Corners are 64-bit because several lie outside the 32-bit chunk range. The box from 5,-1 to
  // 7,0 should give six patches, three from each row. The last box is about 2^33 chunks wide each
  // way, so its chunk count, about 2^66, does not fit in int64_t.
  const struct {
    int64_t minX, minZ, maxX, maxZ;
  } kBoxes[] = {
      {0, 0, 0, 0},                                        // One chunk, in the index's range.
      {-1, -2, -1, -2},                                    // Negative coordinates.
      {5, -1, 7, 0},                                       // Second chunks of the L only.
      {99, -5, 101, 5},                                    // Far chunks.
      {-40, -40, 140, 40},                                 // Larger than the patch count: a scan.
      {3, 3, 2, 2},                                        // Inverted: nothing.
      {kMax, kMax, int64_t{kMax} + 5, int64_t{kMax} + 5},  // Past the grid's end.
      {int64_t{kMin} - 9, int64_t{kMin} - 9, kMin, kMin},
      {int64_t{kMin} * 2, int64_t{kMin} * 2, int64_t{kMax} * 2, int64_t{kMax} * 2},
  };
  for (const auto& box : kBoxes) {
    SCOPED_TRACE(::testing::Message()
                 << box.minX << "," << box.minZ << " .. " << box.maxX << "," << box.maxZ);
    std::multiset<std::string> want;
    // The expected set needs no index: a patch belongs if at least one of its chunks lies in the
    // box, edges included. The 32-bit chunk coordinates widen to 64 bits in the comparison, so the
    // extreme corners do not wrap.
    for (const HabitatPatchPtr& patch : patches.All()) {
      for (const ChunkPos& c : patch->Chunks) {
        if (box.minX <= c.first && c.first <= box.maxX && box.minZ <= c.second &&
            c.second <= box.maxZ) {
          want.insert(patch->ID);
          // Stops at the first hit so a patch is expected once even when all three of its chunks
          // are inside, as in the 181 by 81 box.
          break;
        }
      }
    }
    std::multiset<std::string> got;
    engine_->VisitPatchesInChunkBox(box.minX, box.minZ, box.maxX, box.maxZ,
                                    [&](const HabitatPatch& patch) { got.insert(patch.ID); });
    EXPECT_EQ(got, want);
  }
}

// ---- Concurrency --------------------------------------------------------------

TEST(EngineConcurrencyTest, RegistrationsRaceWithReadersAndPatchPasses) {
  util::LogCapture log;
  testing::EngineWithStores world(log.logger(), EngineOptions{.spawnSeed = 1, .breedingSeed = 2});
  PatchStore& patches = world.patches;
  Engine& engine = world.engine;

  constexpr int kWriters = 4;
  constexpr int kSpeciesPerWriter = 200;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        SpeciesSnapshotMaps snapshot = engine.SpeciesSnapshot();
        for (const auto& [id, params] : snapshot.params) {
          // Each record must sit under its own id and have its codes in the same snapshot. A
          // snapshot that copied the maps at different moments could hold a species in one and not
          // in the other.
          EXPECT_EQ(params->SpeciesID, id);
          EXPECT_EQ(snapshot.codes.count(id), 1u);
        }
        (void)engine.HasSpecies();
        (void)engine.UsePredationModel();
        engine.VisitPatches([](const HabitatPatch& patch) { (void)patch.Populations.size(); });
        (void)engine.PatchCount();
        (void)engine.GetPatchByChunk(0, 0);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kSpeciesPerWriter; ++i) {
        std::string id = "m:s" + std::to_string(w) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          engine.RegisterSpecies(Species(id), Codes({"game:x"}), "m");
        } else {
          // The prey named here may not be registered yet, depending on how the writers
          // interleave. Loading accepts it either way.
          engine.LoadSpecies(Predator(id, "m:s0-0"), Codes({"game:y"}), "m");
        }
        // Runs for i = 0, 50, 100 and 150, so four patches per writer. The chunk is made of the
        // writer and the round, so no two writers ask for the same one.
        if (i % 50 == 0) (void)patches.Add(PatchAt({{w, i}}));
      }
    });
  }
  // Writers finish before done is set, which keeps the readers running through all of the
  // registrations. Joining the readers first would never return, as they loop until done.
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  SpeciesSnapshotMaps snapshot = engine.SpeciesSnapshot();
  EXPECT_EQ(snapshot.params.size(), size_t{kWriters * kSpeciesPerWriter});
  EXPECT_EQ(snapshot.owners.size(), size_t{kWriters * kSpeciesPerWriter});
  EXPECT_TRUE(engine.UsePredationModel());
  // Of the 800 species, the 400 with an even i go through RegisterSpecies, which logs one line
  // each. The 400 loaded ones stay silent.
  EXPECT_EQ(log.Lines().size(), size_t{kWriters * kSpeciesPerWriter / 2});
}

// The patch accessors take no engine lock: they must be safe against a
// patch builder adding to the store while they run.
TEST(EngineConcurrencyTest, LockFreeAccessorsRaceWithPatchAdditions) {
  util::LogCapture log;
  testing::EngineWithStores world(log.logger(), EngineOptions{.spawnSeed = 1, .breedingSeed = 2});
  Engine& engine = world.engine;
  constexpr int kPatches = 200;

  std::atomic<bool> sawLast{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!sawLast.load()) {
        // Chunk (199,0) is the last one added, so finding it means the additions are over, and its
        // patch must carry the 200th ID. Whichever reader finds it first also stops the others.
        HabitatPatchPtr patch = engine.GetPatchByChunk(kPatches - 1, 0);
        const int count = engine.PatchCount();
        const size_t all = engine.AllPatches().size();
        // The two numbers come from separate calls and a patch may be added between them, so each
        // is held against the final total and not against the other.
        EXPECT_LE(count, kPatches);
        EXPECT_LE(all, static_cast<size_t>(kPatches));
        (void)engine.CoveredChunks(0, 0);
        if (patch != nullptr) {
          EXPECT_EQ(patch->ID, FormatPatchID(kPatches));
          sawLast = true;
        }
      }
    });
  }
  for (int i = 0; i < kPatches; ++i) ASSERT_TRUE(world.patches.Add(PatchAt({{i, 0}})).ok());
  for (auto& t : readers) t.join();
  EXPECT_EQ(engine.PatchCount(), kPatches);
  // The patches cover x from 0 to 199 in row z=0, yet the expected count is 16: the call counts
  // over a bounded area, not over the whole store.
  EXPECT_EQ(engine.CoveredChunks(0, 0), 16);
}

}  // namespace
}  // namespace fernmarch::simulation
