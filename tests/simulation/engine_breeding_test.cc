#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "util/random.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

using ::testing::UnorderedElementsAre;

constexpr char kHare[] = "m:hare";
constexpr uint64_t kBreedingSeed = 2;
// Year 2, month 3: 2,592 + 700 hours.
constexpr double kMonth3 = 3292;
constexpr double kMonth4 = kMonth3 + 216;
constexpr double kMonth0 = 2692;

LifecycleConfig HareLifecycle() {
  return LifecycleConfig{.MaturityDays = 10,
                         .LifespanDays = 100,
                         .GestationDays = 5,
                         .LitterSizeMin = 2,
                         .LitterSizeMax = 2,
                         .BreedingMonths = {3},
                         .JuvenileEntityCode = "game:hare-baby"};
}

HomeConfig MatedBurrow() {
  HomeConfig home;
  home.HomeType = "burrow";
  home.RequiresMate = true;
  return home;
}

// A real engine over real stores with a fixed breeding seed, ticked through
// TickAllPatches.
class EngineBreedingTest : public ::testing::Test {
 protected:
  // Hares breed only with a usable capacity; 100 leaves room for every test
  // that is not about it.
  void RegisterHare(LifecycleConfig lifecycle, double carryingCap = 100,
                    std::optional<HomeConfig> home = std::nullopt) {
    SpeciesParams params;
    params.SpeciesID = kHare;
    params.CarryingCap = carryingCap;
    params.Lifecycle = std::move(lifecycle);
    params.HomeCfg = std::move(home);
    engine_.RegisterSpecies(std::move(params), {WeightedCode{"game:hare", 1}}, "hares-mod");
  }

  // A hare `days` old at `now` at (10, 70, -20), stored with its stage under
  // a maturity of 10 days and a lifespan of 100. Adults are 12 days old by
  // default, too young to look for a home on their own.
  void AddHare(const std::string& uuid, double now, double days = 12, double lastBreedTime = 0) {
    store::EcoEntity entity;
    entity.UUID = uuid;
    entity.SpeciesID = kHare;
    entity.X = 10;
    entity.Y = 70;
    entity.Z = -20;
    entity.BirthTime = now - days * 24;
    entity.AgeStage = days < 4    ? "juvenile"
                      : days < 10 ? "subadult"
                      : days > 80 ? "elder"
                                  : "adult";
    entity.LastBreedTime = lastBreedTime;
    entities_.Add(std::move(entity));
  }

  std::vector<store::EcoEntity> Offspring() const {
    std::vector<store::EcoEntity> young;
    for (store::EcoEntity& entity : entities_.All()) {
      if (!entity.ParentUUID.empty()) young.push_back(std::move(entity));
    }
    return young;
  }

  // UUIDs of the stored hares in the store's own order, the order in which a
  // pass that copies the store sees them while nothing is added or removed.
  std::vector<std::string> StoreOrder() const {
    std::vector<std::string> order;
    for (const store::EcoEntity& entity : entities_.All()) order.push_back(entity.UUID);
    return order;
  }

  double LastBreedTime(const std::string& uuid) const { return entities_.Get(uuid)->LastBreedTime; }

  util::LogCapture log_;
  testing::EngineWithStores world_{log_.logger(),
                                   EngineOptions{.spawnSeed = 1, .breedingSeed = kBreedingSeed}};
  store::EntityStore& entities_ = world_.entities;
  PatchStore& patches_ = world_.patches;
  Engine& engine_ = world_.engine;
};

TEST_F(EngineBreedingTest, FourAdultsAndAnElderPairZeroWithTwoAndOneWithThree) {
  RegisterHare(HareLifecycle(), 100, MatedBurrow());
  for (const char* uuid : {"a", "b", "c", "d"}) AddHare(uuid, kMonth3);
  AddHare("old", kMonth3, 90);
  const std::vector<std::string> order = StoreOrder();

  engine_.TickAllPatches(kMonth3);

  for (int i = 0; i < 2; ++i) {
    const std::string& parent = order[i];
    const std::string& mate = order[i + 2];
    SCOPED_TRACE(parent);
    EXPECT_EQ(LastBreedTime(parent), kMonth3);
    EXPECT_EQ(LastBreedTime(mate), 0);
    const std::optional<HomeRecord> home = engine_.HomeManager().GetHome(parent);
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->State, "seeking");
    EXPECT_EQ(home->MateUUID, mate);
    EXPECT_FALSE(engine_.HomeManager().GetHome(mate).has_value());
    EXPECT_TRUE(log_.Contains("Home: " + parent + " seeking burrow near (10, -20)"));
  }
  EXPECT_EQ(LastBreedTime(order[4]), 0);
  EXPECT_FALSE(engine_.HomeManager().GetHome(order[4]).has_value());

  std::vector<std::string> parents;
  for (const store::EcoEntity& young : Offspring()) parents.push_back(young.ParentUUID);
  EXPECT_THAT(parents, UnorderedElementsAre(order[0], order[0], order[1], order[1]));
  EXPECT_EQ(log_.CountContaining("Breeding: m:hare produced 2 offspring near (10, -20)"), 2);
}

TEST_F(EngineBreedingTest, BreedsOnlyInItsMonthsAndBelowTheCrowdingLimit) {
  struct Case {
    const char* name;
    std::vector<int> months;
    double now;
    double carryingCap;
    int juveniles;  // Besides the two adults.
    size_t young;   // Offspring of the one pair; none: it did not breed.
  };
  const Case kCases[] = {
      {"in a breeding month", {3}, kMonth3, 100, 0, 2},
      {"outside the breeding months", {3}, kMonth4, 100, 0, 0},
      {"empty list, month 4", {}, kMonth4, 100, 0, 2},
      {"empty list, month 0", {}, kMonth0, 100, 0, 2},
      {"15 of capacity 10", {}, kMonth3, 10, 13, 0},
      // The litter is cut so that the species stays within 1.5 capacity.
      {"14 of capacity 10", {}, kMonth3, 10, 12, 1},
      {"13 of capacity 10", {}, kMonth3, 10, 11, 2},
      // No usable capacity, no crowding limit to stop at: no breeding.
      {"capacity 0", {}, kMonth3, 0, 0, 0},
      {"capacity below 1", {}, kMonth3, 0.9, 0, 0},
      {"capacity 1 holds one more", {}, kMonth3, 1, 0, 0},
      {"capacity 2 holds one more", {}, kMonth3, 2, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    entities_.Clear();
    engine_.Clear();
    LifecycleConfig lifecycle = HareLifecycle();
    lifecycle.BreedingMonths = c.months;
    RegisterHare(lifecycle, c.carryingCap);
    AddHare("a", c.now);
    AddHare("b", c.now);
    for (int i = 0; i < c.juveniles; ++i) AddHare("young-" + std::to_string(i), c.now, 1);

    engine_.TickAllPatches(c.now);

    EXPECT_EQ(Offspring().size(), c.young);
    EXPECT_EQ(LastBreedTime("a") + LastBreedTime("b"), c.young > 0 ? c.now : 0);
  }
}

// Inside a patch the bound is the patch's own capacity for the species:
// never more than 1.5 times it, none where the species has no capacity.
TEST_F(EngineBreedingTest, APatchHoldsAtMostOneAndAHalfTimesItsCapacity) {
  struct Case {
    const char* name;
    std::optional<double> capacity;  // The patch's CarryingCaps entry.
    size_t young;
  };
  const Case kCases[] = {
      {"room for one", 2, 1},
      {"room for the litter", 40, 2},
      {"full", 1, 0},
      {"no capacity entry", std::nullopt, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    entities_.Clear();
    engine_.Clear();
    RegisterHare(HareLifecycle(), 100);
    HabitatPatch patch;
    patch.Chunks = {{0, -1}};      // Where the hares stand.
    patch.LastTickTime = kMonth3;  // Not stepped again: the entry stays.
    if (c.capacity) patch.CarryingCaps[kHare] = *c.capacity;
    ASSERT_TRUE(patches_.Add(std::move(patch)).ok());
    AddHare("a", kMonth3);
    AddHare("b", kMonth3);

    engine_.TickAllPatches(kMonth3);

    EXPECT_EQ(Offspring().size(), c.young);
  }
}

// The server-wide creature limit cuts litters at the limit and says so once.
TEST(EngineBreedingLimitTest, CreatureLimitStopsBirthsAndIsLoggedOnce) {
  util::LogCapture log;
  testing::EngineWithStores world(
      log.logger(),
      EngineOptions{.spawnSeed = 1, .breedingSeed = kBreedingSeed, .maxCreatures = 5});
  SpeciesParams params;
  params.SpeciesID = kHare;
  params.CarryingCap = 1000;
  params.Lifecycle = HareLifecycle();
  params.Lifecycle->GestationDays = 0;
  params.Lifecycle->BreedingMonths = {};
  world.engine.RegisterSpecies(params, {WeightedCode{"game:hare", 1}}, "hares-mod");
  for (const char* uuid : {"a", "b", "c", "d"}) {
    store::EcoEntity hare;
    hare.UUID = uuid;
    hare.SpeciesID = kHare;
    hare.BirthTime = kMonth3 - 12 * 24;
    hare.AgeStage = "adult";
    world.entities.Add(hare);
  }

  // Two pairs of two: room for one more only.
  world.engine.TickAllPatches(kMonth3);
  EXPECT_EQ(world.entities.Count(), 5u);
  EXPECT_EQ(log.CountContaining("Simulation: creature limit of 5 reached (5 stored); no births "
                                "or spawns until creatures leave (flag -max-creatures)"),
            1);
  world.engine.TickAllPatches(kMonth3 + 1);
  EXPECT_EQ(world.entities.Count(), 5u);
  EXPECT_EQ(log.CountContaining("creature limit"), 1);

  // Room again, then full again: said again.
  world.entities.Remove("a");
  world.entities.Remove("b");
  world.engine.TickAllPatches(kMonth3 + 2);
  EXPECT_EQ(world.entities.Count(), 5u);
  EXPECT_EQ(log.CountContaining("creature limit"), 2);
}

TEST_F(EngineBreedingTest, GestationEndsAfterGestationDays) {
  struct Case {
    double now;
    bool breeds;
  };
  const Case kCases[] = {{219, false}, {220, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.now);
    entities_.Clear();
    engine_.Clear();
    LifecycleConfig lifecycle = HareLifecycle();
    lifecycle.MaturityDays = 1;
    lifecycle.BreedingMonths = {};
    RegisterHare(lifecycle);
    AddHare("carrying", c.now, 9, /*lastBreedTime=*/100);
    AddHare("free", c.now, 9);

    engine_.TickAllPatches(c.now);

    EXPECT_EQ(Offspring().size(), c.breeds ? 2u : 0u);
    EXPECT_EQ(LastBreedTime("free") == c.now || LastBreedTime("carrying") == c.now, c.breeds);
  }
}

TEST_F(EngineBreedingTest, OffspringAreDrawnFromTheBreedingGenerator) {
  LifecycleConfig lifecycle = HareLifecycle();
  lifecycle.LitterSizeMin = 2;
  lifecycle.LitterSizeMax = 4;
  RegisterHare(lifecycle);
  AddHare("a", kMonth3);
  AddHare("b", kMonth3);

  engine_.TickAllPatches(kMonth3);

  // The same draws in the same order: the litter, then UUID, X and Z of each
  // young. Both parents stand at (10, 70, -20).
  util::Random replay(kBreedingSeed);
  const int litter = 2 + static_cast<int>(replay.Intn(3));
  std::vector<store::EcoEntity> expected;
  for (int i = 0; i < litter; ++i) {
    store::EcoEntity young;
    young.UUID = "m:hare-juv-" + std::to_string(replay.Int63());
    young.X = 10 + 6 * (replay.Float64() - 0.5);
    young.Z = -20 + 6 * (replay.Float64() - 0.5);
    expected.push_back(young);
  }
  const std::string parent = LastBreedTime("a") > 0 ? "a" : "b";

  std::vector<store::EcoEntity> young = Offspring();
  ASSERT_EQ(young.size(), expected.size());
  for (const store::EcoEntity& want : expected) {
    SCOPED_TRACE(want.UUID);
    const std::optional<store::EcoEntity> got = entities_.Get(want.UUID);
    ASSERT_TRUE(got.has_value());
    EXPECT_DOUBLE_EQ(got->X, want.X);
    EXPECT_DOUBLE_EQ(got->Z, want.Z);
    EXPECT_LE(std::abs(got->X - 10), 3);
    EXPECT_LE(std::abs(got->Z + 20), 3);
    EXPECT_EQ(got->Y, 70);
    EXPECT_EQ(got->SpeciesID, kHare);
    EXPECT_EQ(got->OwnerModID, "hares-mod");
    EXPECT_EQ(got->AgeStage, "juvenile");
    EXPECT_EQ(got->VsCode, "game:hare-baby");
    EXPECT_EQ(got->ParentUUID, parent);
    EXPECT_EQ(got->BirthTime, kMonth3);
    EXPECT_EQ(got->SimState, "idle");
    EXPECT_EQ(got->Health, 20);
    EXPECT_EQ(got->Saturation, 10);
    EXPECT_EQ(got->LastBreedTime, 0);
    EXPECT_FALSE(got->Home.has_value());
  }
  EXPECT_TRUE(log_.Contains("Breeding: m:hare produced " + std::to_string(litter) +
                            " offspring near (10, -20)"));
}

// Every newborn is queued for the game with the chunk it was born in.
TEST_F(EngineBreedingTest, NewbornsAreQueuedForTheGame) {
  RegisterHare(HareLifecycle());
  AddHare("a", kMonth3);
  AddHare("b", kMonth3);

  engine_.TickAllPatches(kMonth3);

  const LifecycleNotices::Batch notices = engine_.LifecycleNotices().TakeAll();
  std::vector<std::string> queued;
  for (const LifecycleNotices::Notice& birth : notices.births) {
    queued.push_back(birth.uuid);
    const std::optional<store::EcoEntity> young = entities_.Get(birth.uuid);
    ASSERT_TRUE(young.has_value());
    EXPECT_EQ(birth.chunk, young->ChunkKey());
  }
  std::vector<std::string> born;
  for (const store::EcoEntity& young : Offspring()) born.push_back(young.UUID);
  EXPECT_THAT(queued, ::testing::UnorderedElementsAreArray(born));
  EXPECT_EQ(born.size(), 2u);
  EXPECT_TRUE(notices.deaths.empty());
}

// A litter is kept between 0 and 100 whatever the configuration asks: a
// negative size bears nothing (and still counts as a breeding), a huge one
// bears 100.
TEST_F(EngineBreedingTest, LitterIsKeptBetweenZeroAndAHundred) {
  struct Case {
    int min;
    int max;
    size_t young;
  };
  const Case kCases[] = {{-5, -5, 0}, {-10, -2, 0}, {100, 100, 100}, {5000, 5000, 100}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    entities_.Clear();
    engine_.Clear();
    LifecycleConfig lifecycle = HareLifecycle();
    lifecycle.LitterSizeMin = c.min;
    lifecycle.LitterSizeMax = c.max;
    RegisterHare(lifecycle);
    AddHare("a", kMonth3);
    AddHare("b", kMonth3);

    engine_.TickAllPatches(kMonth3);

    EXPECT_EQ(Offspring().size(), c.young);
    EXPECT_EQ(LastBreedTime("a") + LastBreedTime("b"), kMonth3);
  }
}

TEST_F(EngineBreedingTest, AnEmptyLitterStillStartsGestation) {
  LifecycleConfig lifecycle = HareLifecycle();
  lifecycle.LitterSizeMin = 0;
  lifecycle.LitterSizeMax = 0;
  RegisterHare(lifecycle);
  AddHare("a", kMonth3);
  AddHare("b", kMonth3);

  engine_.TickAllPatches(kMonth3);
  EXPECT_EQ(entities_.Count(), 2u);
  EXPECT_EQ(LastBreedTime("a") + LastBreedTime("b"), kMonth3);
  EXPECT_TRUE(log_.Contains("Breeding: m:hare produced 0 offspring near (10, -20)"));

  // One day later the parent is carrying, so its mate has no partner.
  engine_.TickAllPatches(kMonth3 + 24);
  EXPECT_EQ(log_.CountContaining("Breeding: "), 1);
}

TEST_F(EngineBreedingTest, AParentWithAHomeIsNeitherSentSeekingNorPaired) {
  RegisterHare(HareLifecycle(), 100, MatedBurrow());
  AddHare("a", kMonth3);
  AddHare("b", kMonth3);
  engine_.HomeManager().EstablishHome("a", "burrow", "", 1, 2, 3, 50);
  engine_.HomeManager().EstablishHome("b", "burrow", "", 1, 2, 3, 50);

  engine_.TickAllPatches(kMonth3);

  EXPECT_EQ(Offspring().size(), 2u);
  for (const char* uuid : {"a", "b"}) {
    const std::optional<HomeRecord> home = engine_.HomeManager().GetHome(uuid);
    EXPECT_EQ(home->EstablishedTime, 50);  // Not replaced.
    EXPECT_EQ(home->MateUUID, "");
  }
  EXPECT_FALSE(log_.Contains("Home: "));
}

}  // namespace
}  // namespace fernmarch::simulation
