#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "simulation/spawn_manager.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::system_clock;

constexpr char kHare[] = "mod:hare";

// An engine with one registered species and a wall clock moved by hand, over
// a patch store holding patch-0001 = chunks (0,0) and (1,0).
class EngineSpawnTest : public ::testing::Test {
 protected:
  EngineSpawnTest() {
    SpeciesParams hare;
    hare.SpeciesID = kHare;
    hare.CarryingCap = 10;
    engine_.RegisterSpecies(hare, {{"game:hare", 1}}, "mod");
  }

  // Adds a patch over `chunks` with `population` hares; LastTickTime 100 so
  // that a tick at 100 steps nothing.
  std::string AddPatch(std::vector<ChunkPos> chunks, double population) {
    HabitatPatch patch;
    patch.Chunks = std::move(chunks);
    patch.Populations[kHare] = population;
    patch.LastTickTime = 100;
    auto stored = patches_.Add(std::move(patch));
    EXPECT_TRUE(stored.ok());
    return (*stored)->ID;
  }

  static store::EcoEntity Creature(const std::string& uuid, double x, double z,
                                   const std::string& species = kHare) {
    store::EcoEntity entity;
    entity.UUID = uuid;
    entity.SpeciesID = species;
    entity.X = x;
    entity.Z = z;
    return entity;
  }

  // Stores the decision's spawns as the bridge's sync does.
  void StoreSpawns(const SpawnDecision& decision) {
    for (const store::EcoEntity& entity : decision.Spawn) entities_.Add(entity);
  }

  Clock::time_point now_ = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  util::LogCapture logs_;
  testing::EngineWithStores world_{
      logs_.logger(),
      EngineOptions{.spawnSeed = 3, .breedingSeed = 4, .wallClock = [this] { return now_; }}, 100};
  store::EntityStore& entities_ = world_.entities;
  PatchStore& patches_ = world_.patches;
  Engine& engine_ = world_.engine;
};

TEST_F(EngineSpawnTest, UnknownPatchDecidesNothing) {
  AddPatch({{0, 0}}, 5);
  EXPECT_THAT(engine_.GetPatchSpawnDecisions("patch-0099", 1).Spawn, IsEmpty());
  // Nothing was made pending for the unknown patch: the real one still gets
  // all of its creatures.
  EXPECT_THAT(engine_.GetPatchSpawnDecisions("patch-0001", 1).Spawn, SizeIs(5));

  testing::EngineWithStores bare(logs_.logger());
  const SpawnDecision decision = bare.engine.GetPatchSpawnDecisions("patch-0001", 1);
  EXPECT_THAT(decision.Spawn, IsEmpty());
  EXPECT_THAT(decision.Despawn, IsEmpty());
}

TEST_F(EngineSpawnTest, PendingSpawnsAreNotOrderedTwice) {
  const std::string id = AddPatch({{0, 0}}, 3);
  const SpawnDecision first = engine_.GetPatchSpawnDecisions(id, 1);
  ASSERT_THAT(first.Spawn, SizeIs(3));

  // Neither stored nor confirmed: the three count as pending.
  SpawnDecision again = engine_.GetPatchSpawnDecisions(id, 1);
  EXPECT_THAT(again.Spawn, IsEmpty());
  EXPECT_THAT(again.Despawn, IsEmpty());

  // Confirmed and stored: they count as present instead.
  StoreSpawns(first);
  for (const store::EcoEntity& entity : first.Spawn) engine_.ConfirmSpawn(entity.UUID);
  again = engine_.GetPatchSpawnDecisions(id, 1);
  EXPECT_THAT(again.Spawn, IsEmpty());
  EXPECT_THAT(again.Despawn, IsEmpty());

  // Confirmed but gone from the store (the game lost them): ordered again.
  for (const store::EcoEntity& entity : first.Spawn) entities_.Remove(entity.UUID);
  EXPECT_THAT(engine_.GetPatchSpawnDecisions(id, 1).Spawn, SizeIs(3));
}

TEST_F(EngineSpawnTest, StoredUnconfirmedSpawnsCountOnce) {
  // The sync stores what it hands out at once. Before the confirmations
  // arrive, a second decision must see each creature once, not as present
  // and pending both (which would despawn what was just spawned).
  const std::string id = AddPatch({{0, 0}}, 6);
  const SpawnDecision first = engine_.GetPatchSpawnDecisions(id, 1);
  ASSERT_THAT(first.Spawn, SizeIs(6));
  StoreSpawns(first);

  const SpawnDecision second = engine_.GetPatchSpawnDecisions(id, 1);
  EXPECT_THAT(second.Spawn, IsEmpty());
  EXPECT_THAT(second.Despawn, IsEmpty());

  // Half stored, half dropped: the dropped ones still count as pending.
  for (size_t i = 0; i < 3; ++i) entities_.Remove(first.Spawn[i].UUID);
  const SpawnDecision third = engine_.GetPatchSpawnDecisions(id, 1);
  EXPECT_THAT(third.Spawn, IsEmpty());
  EXPECT_THAT(third.Despawn, IsEmpty());
}

// A target of 1,500 handed out 8 at a time: the whole deficit is pending at
// once, so the next decision orders nothing new, until the spawns without a
// record expire.
TEST_F(EngineSpawnTest, ALargeDeficitIsPendingInFull) {
  const std::string id = AddPatch({{0, 0}}, 1500);
  const SpawnDecision first = engine_.GetPatchSpawnDecisions(id, 1, 8);
  ASSERT_THAT(first.Spawn, SizeIs(8));
  EXPECT_EQ(first.Unmade, (std::map<std::string, int64_t>{{kHare, 1492}}));
  StoreSpawns(first);

  for (int i = 0; i < 3; ++i) {
    const SpawnDecision again = engine_.GetPatchSpawnDecisions(id, 1, 8);
    EXPECT_THAT(again.Spawn, IsEmpty());
    EXPECT_THAT(again.Unmade, IsEmpty());
  }
  // Another patch has pending spawns of its own.
  const std::string other = AddPatch({{5, 5}}, 20);
  EXPECT_THAT(engine_.GetPatchSpawnDecisions(other, 1, 8).Spawn, SizeIs(8));

  // 31 seconds on, every pending spawn has expired, records and counts, in
  // one line; the 8 stored creatures of each patch still count as present.
  now_ += std::chrono::seconds(31);
  engine_.TickAllPatches(100);
  EXPECT_EQ(logs_.CountContaining(
                "Simulation: expiring 1520 stale pending spawns (age > 30s, patches=2)"),
            1);
  EXPECT_EQ(logs_.CountContaining("stale pending spawn"), 1);
  const SpawnDecision reordered = engine_.GetPatchSpawnDecisions(id, 1, 8);
  EXPECT_THAT(reordered.Spawn, SizeIs(8));
  EXPECT_EQ(reordered.Unmade, (std::map<std::string, int64_t>{{kHare, 1500 - 8 - 8}}));

  // Clear forgets counted spawns too.
  engine_.Clear();
  now_ += std::chrono::seconds(31);
  engine_.TickAllPatches(100);
  EXPECT_EQ(logs_.CountContaining("stale pending spawn"), 1);
}

TEST_F(EngineSpawnTest, PresentAreTheCreaturesOfThePatchChunks) {
  const std::string id = AddPatch({{0, 0}, {1, 0}}, 1);
  AddPatch({{2, 0}}, 0);
  // Four hares in the patch, two of them in its second chunk; one
  // hare in the neighbouring patch; one settler of no simulated species.
  entities_.Add(Creature("h-a", 5, 5));
  entities_.Add(Creature("h-b", 40, 5));
  entities_.Add(Creature("h-c", 10, 20));
  entities_.Add(Creature("h-d", 63.9, 31.9));
  entities_.Add(Creature("h-next", 70, 5));
  entities_.Add(Creature("settler", 6, 6, "mod:villager"));

  // Target 1 with 4 present: the last three by UUID go.
  const SpawnDecision decision = engine_.GetPatchSpawnDecisions(id, 1);
  EXPECT_THAT(decision.Spawn, IsEmpty());
  EXPECT_THAT(decision.Despawn, ::testing::ElementsAre("h-d", "h-c", "h-b"));
}

TEST_F(EngineSpawnTest, SpawnsAreDatedFromTheLatestTick) {
  const std::string id = AddPatch({{0, 0}}, 1);
  engine_.TickAllPatches(100);
  const SpawnDecision decision = engine_.GetPatchSpawnDecisions(id, 1);
  ASSERT_THAT(decision.Spawn, SizeIs(1));
  EXPECT_EQ(decision.Spawn[0].BirthTime, 100 - 31 * 24);
  EXPECT_GE(decision.Spawn[0].X, 0);
  EXPECT_LT(decision.Spawn[0].X, 32);
}

TEST_F(EngineSpawnTest, PendingSpawnsExpireAfterThirtySecondsOfWallClock) {
  const std::string id = AddPatch({{0, 0}}, 2);
  const SpawnDecision first = engine_.GetPatchSpawnDecisions(id, 1);
  ASSERT_THAT(first.Spawn, SizeIs(2));

  now_ += std::chrono::seconds(29);
  engine_.TickAllPatches(100);
  EXPECT_FALSE(logs_.Contains("expiring stale pending spawn"));
  EXPECT_THAT(engine_.GetPatchSpawnDecisions(id, 1).Spawn, IsEmpty());

  now_ += std::chrono::seconds(2);  // 31 s after the first decision.
  engine_.TickAllPatches(100);
  // One line for the two.
  EXPECT_EQ(
      logs_.CountContaining("Simulation: expiring 2 stale pending spawns (age > 30s, patches=1)"),
      1);
  EXPECT_EQ(logs_.CountContaining("stale pending spawn"), 1);
  // Ordered again, with new UUIDs.
  const SpawnDecision reordered = engine_.GetPatchSpawnDecisions(id, 1);
  ASSERT_THAT(reordered.Spawn, SizeIs(2));
  EXPECT_NE(reordered.Spawn[0].UUID, first.Spawn[0].UUID);
}

// A bridge that syncs without heartbeats must not pile pending spawns up: a
// decision expires them as a tick does, a lone one with its own line.
TEST_F(EngineSpawnTest, ExpiryDoesNotWaitForATick) {
  const std::string id = AddPatch({{0, 0}}, 1);
  const SpawnDecision first = engine_.GetPatchSpawnDecisions(id, 1);
  ASSERT_THAT(first.Spawn, SizeIs(1));
  now_ += std::chrono::minutes(5);
  EXPECT_THAT(engine_.GetPatchSpawnDecisions(id, 1).Spawn, SizeIs(1));
  EXPECT_TRUE(
      logs_.Contains("Simulation: expiring stale pending spawn uuid=" + first.Spawn[0].UUID +
                     " species=mod:hare patch=" + id + " (age > 30s)"));
}

TEST_F(EngineSpawnTest, ClearDropsPendingSpawns) {
  const std::string id = AddPatch({{0, 0}}, 2);
  ASSERT_THAT(engine_.GetPatchSpawnDecisions(id, 1).Spawn, SizeIs(2));
  engine_.Clear();
  SpeciesParams hare;
  hare.SpeciesID = kHare;
  engine_.RegisterSpecies(hare, {{"game:hare", 1}}, "mod");
  const std::string again = AddPatch({{0, 0}}, 2);
  EXPECT_THAT(engine_.GetPatchSpawnDecisions(again, 1).Spawn, SizeIs(2));
}

// ---- Concurrency ------------------------------------------------------------------

TEST(EngineSpawnConcurrencyTest, ConcurrentDecisionsOrderEachCreatureOnce) {
  util::LogCapture logs;
  testing::EngineWithStores world(logs.logger(), EngineOptions{.spawnSeed = 9, .breedingSeed = 10},
                                  100);
  PatchStore& patches = world.patches;
  Engine& engine = world.engine;
  SpeciesParams hare;
  hare.SpeciesID = kHare;
  engine.RegisterSpecies(hare, {{"game:hare", 1}}, "mod");
  constexpr int kPatches = 4;
  constexpr int kPopulation = 30;
  for (int i = 0; i < kPatches; ++i) {
    HabitatPatch patch;
    patch.Chunks = {{i, 0}};
    patch.Populations[kHare] = kPopulation;
    ASSERT_TRUE(patches.Add(std::move(patch)).ok());
  }

  // Eight callers sync every patch while a heartbeat ticks and another caller
  // confirms what it sees; each creature is ordered exactly once.
  std::mutex mu;
  std::vector<std::string> ordered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 1; i <= kPatches; ++i) {
          const SpawnDecision decision = engine.GetPatchSpawnDecisions(FormatPatchID(i), 1);
          std::lock_guard lock(mu);
          for (const store::EcoEntity& e : decision.Spawn) ordered.push_back(e.UUID);
        }
      }
    });
  }
  std::thread ticker([&] {
    while (!stop.load()) engine.TickAllPatches(0);
  });
  for (std::thread& thread : threads) thread.join();
  stop.store(true);
  ticker.join();

  EXPECT_THAT(ordered, SizeIs(kPatches * kPopulation));
  const std::set<std::string> distinct(ordered.begin(), ordered.end());
  EXPECT_THAT(distinct, SizeIs(ordered.size()));
}

}  // namespace
}  // namespace fernmarch::simulation
