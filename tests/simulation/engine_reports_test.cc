/*
 * Checks how the engine takes in reports from the game: deaths lower a patch's population, player
 * kills raise its hunting pressure, and confirmations end the pending state of ordered spawns. The
 * fixture stores one patch and keeps the pointer to it, so a test sends reports by species and
 * chunk and then reads the changed numbers straight from that patch. Log lines are compared too,
 * often as the complete list, which is why the log is cleared after the setup. The last test sends
 * reports from several threads at once and expects none to be lost.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "simulation/spawn_manager.h"
#include "simulation/test_species.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

using ::testing::IsEmpty;
using PopulationMap = std::map<std::string, double>;

// No test registers this species, so reports on it show the fallbacks: a floor of 0 and a capacity
// of 1.
constexpr char kUnregistered[] = "m:unregistered";

// Fixed seeds make the spawn decisions repeat from run to run.
EngineOptions FixedSeeds() {
  EngineOptions options;
  options.spawnSeed = 1;
  options.breedingSeed = 2;
  return options;
}

// A real engine over real stores with one stored patch, "patch-0001", of the
// 8 x 8 chunks (0..7, 0..7).
class EngineReportsTest : public ::testing::Test {
 protected:
  // Returns the stored patch itself, so later reports show through the pointer. The ID is fixed,
  // so the patch store has to be cleared before a second call in the same test. If storing fails,
  // the test is marked as failed and the result is null.
  HabitatPatchPtr AddPatch(PopulationMap populations, PopulationMap caps = {},
                           PopulationMap pressure = {}) {
    HabitatPatch patch;
    patch.ID = "patch-0001";
    patch.HabitatType = {2, 2, 3};
    for (int x = 0; x < 8; ++x) {
      for (int z = 0; z < 8; ++z) patch.Chunks.push_back({x, z});
    }
    patch.Populations = std::move(populations);
    patch.CarryingCaps = std::move(caps);
    patch.HuntingPressure = std::move(pressure);
    auto stored = patches_.Add(std::move(patch));
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : nullptr;
  }

  // The test prey (K 40, MinPop 2) with other bounds.
  void RegisterPrey(double minPop, double carryingCap = 40) {
    SpeciesParams params = TestPreyParams();
    params.MinPop = minPop;
    params.CarryingCap = carryingCap;
    engine_.RegisterSpecies(std::move(params), {WeightedCode{"game:hare", 1}}, "m");
    // Drops whatever registration logged, so tests can compare the complete list of lines.
    log_.Clear();
  }

  util::LogCapture log_;
  // Takes its logger from log_ and is the target of the references below, so the order of these
  // members matters.
  testing::EngineWithStores world_{log_.logger(), FixedSeeds()};
  store::EntityStore& entities_ = world_.entities;
  PatchStore& patches_ = world_.patches;
  Engine& engine_ = world_.engine;
};

// ---- Deaths ---------------------------------------------------------------------

TEST_F(EngineReportsTest, DeathLowersThePopulationDownToItsFloor) {
  struct Case {
    const char* name;
    std::optional<double> minPop;  // Unset: the species is not registered.
    double population;
    double want;
    const char* wantLine;
  };
  // The result is the population less one, but no lower than the floor: 10 gives 9, and 0.4 gives
  // 0 and not -0.6. A population already below its floor goes up, as 3.5 - 1 = 2.5 is lifted to 5.
  // The last row prints 6.25 as 6.2, because that value lies exactly halfway and rounds to the
  // even digit.
  const Case kCases[] = {
      {"one less", 2, 10, 9, "pop now 9.0"},
      {"held at MinPop", 5, 5, 5, "pop now 5.0"},
      {"raised to MinPop from below", 5, 3.5, 5, "pop now 5.0"},
      {"registered without floor stops at 0", 0, 0.4, 0, "pop now 0.0"},
      {"unregistered has floor 0", std::nullopt, 0.4, 0, "pop now 0.0"},
      {"unregistered one less", std::nullopt, 7.25, 6.25, "pop now 6.2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case stores "patch-0001" again, so the patch of the case before has to go first.
    patches_.Clear();
    engine_.Clear();
    const std::string species = c.minPop.has_value() ? kTestPreyID : kUnregistered;
    if (c.minPop.has_value()) RegisterPrey(*c.minPop);
    HabitatPatchPtr patch = AddPatch({{species, c.population}, {"m:other", 3}});
    log_.Clear();

    // Chunk (7, 0) is on the patch's edge, the last X that still belongs to it.
    engine_.ReportDeath(species, 7, 0);

    EXPECT_DOUBLE_EQ(patch->Populations.at(species), c.want);
    EXPECT_DOUBLE_EQ(patch->Populations.at("m:other"), 3);
    EXPECT_THAT(log_.Lines(), ::testing::ElementsAre("Simulation: death reported for " + species +
                                                     " in patch patch-0001, " + c.wantLine));
  }
}

TEST_F(EngineReportsTest, ReportsOutsideAnyPopulationChangeAndLogNothing) {
  RegisterPrey(2);
  HabitatPatchPtr patch = AddPatch({{"m:other", 3}}, {{kTestPreyID, 20}});
  // A copy by value, since `patch` points to the live object; comparing whole patches also catches
  // entries added by mistake.
  const HabitatPatch before = *patch;

  // The chunk lies in the patch and the species has a capacity there, but without a population
  // entry a death must not create one.
  engine_.ReportDeath(kTestPreyID, 0, 0);  // No population entry.
  engine_.ReportDeath("m:other", 8, 0);    // Chunk outside every patch.
  engine_.ReportDeath("m:other", -1, 0);
  // Z = 8 is one past the last chunk, the same limit that the death reports above test along X.
  engine_.ReportPlayerKill(kTestPreyID, 0, 8);

  EXPECT_EQ(*patch, before);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(EngineReportsTest, OverAnEmptyPatchStoreReportsDoNothing) {
  // A second world without patches that shares the fixture's log, so a line from any of the three
  // calls would be noticed.
  testing::EngineWithStores bare(log_.logger());
  bare.engine.ReportDeath(kTestPreyID, 0, 0);
  bare.engine.ReportPlayerKill(kTestPreyID, 0, 0);
  bare.engine.ConfirmSpawn("never-pending");
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// ---- Player kills ---------------------------------------------------------------

TEST_F(EngineReportsTest, KillIncrementIsOneOverCapacity) {
  struct Case {
    const char* name;
    bool registered;          // As the test prey with CarryingCap 50.
    std::optional<double> K;  // The patch's capacity entry.
    double want;
  };
  // The patch's own capacity counts if it is at least 1, then the species' CarryingCap, then 1. So
  // 20 gives 1 / 20 = 0.05, while 0.5 is passed over for 50 and gives 0.02. For the unregistered
  // species 0.5 falls through to 1, so a single kill never adds more than 1.
  const Case kCases[] = {
      {"patch capacity 20", true, 20, 0.05},
      {"patch capacity below 1 uses CarryingCap", true, 0.5, 0.02},
      {"no patch capacity uses CarryingCap", true, std::nullopt, 0.02},
      {"capacity exactly 1 is kept", true, 1, 1},
      {"unregistered without capacity", false, std::nullopt, 1},
      {"unregistered below 1", false, 0.5, 1},
      {"unregistered with capacity", false, 4, 0.25},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    patches_.Clear();
    engine_.Clear();
    if (c.registered) RegisterPrey(2, 50);
    const std::string species = c.registered ? kTestPreyID : kUnregistered;
    PopulationMap caps;
    if (c.K.has_value()) caps[species] = *c.K;
    HabitatPatchPtr patch = AddPatch({{species, 10}}, caps);

    engine_.ReportPlayerKill(species, 3, 4);

    EXPECT_DOUBLE_EQ(patch->HuntingPressure.at(species), c.want);
    EXPECT_DOUBLE_EQ(patch->Populations.at(species), 10) << "a kill leaves the population";
  }
}

TEST_F(EngineReportsTest, TwentyFiveKillsAtCapacityTwentyCapPressureAtOne) {
  RegisterPrey(2);
  HabitatPatchPtr patch = AddPatch({{kTestPreyID, 20}}, {{kTestPreyID, 20}});

  // Nineteen kills add 19 * 0.05 = 0.95. The sum carries rounding errors, hence the tolerance.
  for (int i = 0; i < 19; ++i) engine_.ReportPlayerKill(kTestPreyID, 1, 1);
  EXPECT_NEAR(patch->HuntingPressure.at(kTestPreyID), 0.95, 1e-12);
  for (int i = 0; i < 6; ++i) engine_.ReportPlayerKill(kTestPreyID, 1, 1);

  // The twentieth kill reaches the limit and the other five change nothing. An exact comparison is
  // right here because the value is cut off at 1, not summed up to it.
  EXPECT_EQ(patch->HuntingPressure.at(kTestPreyID), 1);
  const std::vector<std::string> lines = log_.Lines();
  // Kills at the limit are still logged, each with its full increment, so 25 kills give 25 lines.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines.front(),
            "Simulation: player kill fernmarch:test-prey in patch patch-0001, pressure now 0.05 "
            "(+0.05)");
  EXPECT_EQ(lines.back(),
            "Simulation: player kill fernmarch:test-prey in patch patch-0001, pressure now 1.00 "
            "(+0.05)");
}

TEST_F(EngineReportsTest, KillAddsToExistingPressure) {
  // The patch has no population entry for the species, yet the kill counts: 0.5 + 1 / 10 = 0.6.
  // Deaths differ, as they need such an entry.
  HabitatPatchPtr patch = AddPatch({}, {{kUnregistered, 10}}, {{kUnregistered, 0.5}});
  engine_.ReportPlayerKill(kUnregistered, 0, 0);
  EXPECT_DOUBLE_EQ(patch->HuntingPressure.at(kUnregistered), 0.6);
}

// ---- Spawn confirmation ---------------------------------------------------------

TEST_F(EngineReportsTest, ConfirmationTurnsPendingSpawnsIntoPresentOnes) {
  RegisterPrey(2);
  AddPatch({{kTestPreyID, 40}});

  const SpawnDecision first = engine_.GetPatchSpawnDecisions("patch-0001", 64);
  // Without any spawns the checks that follow would pass without testing anything.
  ASSERT_FALSE(first.Spawn.empty());
  EXPECT_THAT(engine_.GetPatchSpawnDecisions("patch-0001", 64).Spawn, IsEmpty())
      << "unconfirmed spawns count as pending";

  // Confirmed but never stored: the deficit is open again.
  for (const store::EcoEntity& entity : first.Spawn) engine_.ConfirmSpawn(entity.UUID);
  engine_.ConfirmSpawn("unknown-uuid");
  const SpawnDecision again = engine_.GetPatchSpawnDecisions("patch-0001", 64);
  // Confirming only ends the pending state and does not make a creature present. As nothing was
  // stored, the same number is missing again.
  EXPECT_EQ(again.Spawn.size(), first.Spawn.size());

  // Confirmed and stored: they are present, not pending, and nothing more is
  // ordered.
  for (const store::EcoEntity& entity : again.Spawn) {
    // Storing comes before confirming, so the creature is at no moment neither pending nor
    // present, when the engine would order a replacement.
    entities_.Add(entity);
    engine_.ConfirmSpawn(entity.UUID);
  }
  EXPECT_THAT(engine_.GetPatchSpawnDecisions("patch-0001", 64).Spawn, IsEmpty());
}

// ---- Concurrency ----------------------------------------------------------------

class EngineReportsConcurrencyTest : public EngineReportsTest {};

// The numbers stay clear of both limits, so a lost report cannot hide: 100 deaths take 300 down to
// 200, far above the floor of 2, and 100 kills at 1 / 1000 each add up to 0.1, far below 1.
TEST_F(EngineReportsConcurrencyTest, ReportsFromManyThreadsAllCount) {
  RegisterPrey(2);
  HabitatPatchPtr patch = AddPatch({{kTestPreyID, 300}}, {{kTestPreyID, 1000}});
  constexpr int kThreads = 4;
  constexpr int kEach = 25;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Both t and i % 8
    // stay within 0..7, so each report falls inside the patch.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        engine_.ReportDeath(kTestPreyID, t, i % 8);
        engine_.ReportPlayerKill(kTestPreyID, i % 8, t);
        engine_.ConfirmSpawn("uuid-" + std::to_string(i));
      }
    });
  }
  threads.emplace_back([&] {
    double seen = 0;
    for (int i = 0; i < 200; ++i) {
      // Reads the population while the other threads change it. The value is copied out within the
      // callback, so nothing refers to the patch after the visit.
      engine_.VisitPatches([&](const HabitatPatch& p) { seen = p.Populations.at(kTestPreyID); });
    }
    // Holds however the threads interleave, since the population never drops below its final 200.
    // Had no patch been visited, `seen` would still be 0.
    EXPECT_GE(seen, 200);
  });
  for (std::thread& thread : threads) thread.join();

  EXPECT_DOUBLE_EQ(patch->Populations.at(kTestPreyID), 300 - kThreads * kEach);
  EXPECT_NEAR(patch->HuntingPressure.at(kTestPreyID), kThreads * kEach * 0.001, 1e-12);
  EXPECT_EQ(log_.CountContaining("death reported"), kThreads * kEach);
}

}  // namespace
}  // namespace fernmarch::simulation
