/*
 * Checks what a tick of the simulation engine does to creatures and their homes as game time
 * passes: ageing, death of old age, backdating of unknown birth times, and the seeking, settling
 * and decay of homes. The fixture puts species into the engine, creatures into the entity store
 * and homes into the engine's home manager. Apart from the test of Clear, a test then calls
 * TickAllPatches with a time in hours and reads the outcome from those stores, the notices and the
 * log. Whatever a pass should act on has to be in place before the tick. The last test ticks on
 * one thread while another changes creatures and homes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulation/engine.h"
#include "simulation/home_manager.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

constexpr char kDeer[] = "m:deer";
// Month 1; the deer breed only in month 11, so no breeding gets in the way.
constexpr double kNow = 3000;

// A lifespan of 0 means no death of old age; the backdating test relies on that. Litter sizes keep
// their defaults.
LifecycleConfig DeerLifecycle(double maturityDays, double lifespanDays) {
  LifecycleConfig lifecycle;
  lifecycle.MaturityDays = maturityDays;
  lifecycle.LifespanDays = lifespanDays;
  lifecycle.BreedingMonths = {11};
  return lifecycle;
}

// Both periods are in days while ticks count hours, so the default of 3 days is 72 hours of tick
// time.
HomeConfig Den(float establishmentDays = 3, float decayDays = 0) {
  return HomeConfig{.HomeType = "den",
                    .EstablishmentDays = establishmentDays,
                    .DecayDays = decayDays,
                    .EntranceSize = "medium"};
}

// A real engine over real stores, ticked through TickAllPatches.
class EngineLifecycleTest : public ::testing::Test {
 protected:
  // Leave `home` unset where homes play no part: the species then has no home type to seek.
  void RegisterDeer(double maturityDays, double lifespanDays,
                    std::optional<HomeConfig> home = std::nullopt) {
    SpeciesParams params;
    params.SpeciesID = kDeer;
    params.Lifecycle = DeerLifecycle(maturityDays, lifespanDays);
    params.HomeCfg = std::move(home);
    engine_.RegisterSpecies(std::move(params), {WeightedCode{"game:deer", 1}}, "m");
  }

  // A creature at (5, 70, -9) born at `birthTime` with the stored stage.
  void AddCreature(const std::string& uuid, double birthTime, const std::string& stage = "",
                   const std::string& species = kDeer) {
    store::EcoEntity entity;
    entity.UUID = uuid;
    entity.SpeciesID = species;
    entity.X = 5;
    entity.Y = 70;
    entity.Z = -9;
    entity.BirthTime = birthTime;
    entity.AgeStage = stage;
    entities_.Add(std::move(entity));
  }

  // A creature `days` old at kNow.
  void AddAged(const std::string& uuid, double days, const std::string& stage = "") {
    // Keep `days` below 125. Since 125 * 24 = 3000, a greater age gives a birth time of 0 or less,
    // which a pass treats as unknown and backdates.
    AddCreature(uuid, kNow - days * 24, stage);
  }

  // The engine's own manager, not a copy, so a record made through it is seen by the next tick.
  HomeManager& homes() { return engine_.HomeManager(); }

  util::LogCapture log_;
  // Has to stand after log_, whose logger it takes, and before the references below, which bind to
  // its parts. Members are destroyed in reverse order, so the log outlives the engine. Fixed seeds
  // make random choices repeat from run to run.
  testing::EngineWithStores world_{log_.logger(), EngineOptions{.spawnSeed = 1, .breedingSeed = 2}};
  store::EntityStore& entities_ = world_.entities;
  PatchStore& patches_ = world_.patches;
  Engine& engine_ = world_.engine;
};

TEST_F(EngineLifecycleTest, StagesFollowAgeAndOldAgeRemoves) {
  struct Case {
    double days;
    const char* stage;  // Null: died of old age.
  };
  // With maturity 10 and lifespan 100 the rows straddle the limits at 4, 10, 80 and 100 days. An
  // age of exactly 4 or 10 already belongs to the later stage, while exactly 80 is still adult and
  // exactly 100 still alive.
  const Case kCases[] = {
      {3.9, "juvenile"}, {4, "subadult"}, {9.9, "subadult"}, {10, "adult"},
      {80, "adult"},     {80.1, "elder"}, {100, "elder"},    {100.1, nullptr},
  };
  RegisterDeer(10, 100);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // All are stored as "adult", so the juvenile, subadult and elder rows hold only if the pass
    // works out the stage from the age instead of keeping the stored one.
    AddAged("c" + std::to_string(i), kCases[i].days, "adult");
  }

  engine_.TickAllPatches(kNow);

  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].days);
    const std::optional<store::EcoEntity> entity = entities_.Get("c" + std::to_string(i));
    if (kCases[i].stage == nullptr) {
      EXPECT_FALSE(entity.has_value());
    } else {
      ASSERT_TRUE(entity.has_value());
      EXPECT_EQ(entity->AgeStage, kCases[i].stage);
    }
  }
  // c7 is the row of 100.1 days, born at 3000 - 100.1 * 24 = 597.6. The count of 1 shows that c6,
  // at exactly 100 days, was not reported.
  EXPECT_TRUE(log_.Contains("Lifecycle: entity c7 (m:deer) died of old age at 100.1 days"));
  EXPECT_EQ(log_.CountContaining("died of old age"), 1);
}

// A death of old age is queued for the game, with the chunk the creature
// stood in; nothing else of the pass is.
TEST_F(EngineLifecycleTest, OldAgeDeathsAreQueuedForTheGame) {
  RegisterDeer(10, 100);
  AddAged("old", 100.1, "elder");
  AddAged("young", 3, "juvenile");

  engine_.TickAllPatches(kNow);

  const LifecycleNotices::Batch notices = engine_.LifecycleNotices().TakeAll();
  ASSERT_EQ(notices.deaths.size(), 1u);
  EXPECT_EQ(notices.deaths[0].uuid, "old");
  // The negative Z makes the rounding visible: -9 must round down to chunk -1, where plain integer
  // division would give 0.
  EXPECT_EQ(notices.deaths[0].chunk, (ChunkPos{0, -1}));  // (5, -9).
  EXPECT_TRUE(notices.births.empty());
}

TEST_F(EngineLifecycleTest, OldAgeRemovesTheHomeAndLeavesOtherSpeciesAlone) {
  RegisterDeer(10, 100, Den());
  AddAged("old", 120, "elder");
  homes().EstablishHome("old", "den", "medium", 1, 2, 3, 10);
  // Born at hour 1, this creature and the rock are almost 125 days old at kNow. That is beyond the
  // deer's lifespan, so they would die if its limits were applied to them.
  AddCreature("stranger", 1, "adult", "m:unregistered");
  SpeciesParams plain;
  plain.SpeciesID = "m:rock";
  engine_.RegisterSpecies(plain, {WeightedCode{"game:rock", 1}}, "m");
  AddCreature("rock", 1, "", "m:rock");
  // A birth time of 0 would be backdated for a species with a lifecycle; m:rock has none, so it
  // must stay 0.
  AddCreature("unborn", 0, "", "m:rock");

  engine_.TickAllPatches(kNow);

  EXPECT_FALSE(entities_.Get("old").has_value());
  EXPECT_FALSE(homes().GetHome("old").has_value());
  // Creatures without a lifecycle are neither aged, backdated nor removed.
  EXPECT_EQ(entities_.Get("stranger")->AgeStage, "adult");
  EXPECT_EQ(entities_.Get("rock")->AgeStage, "");
  EXPECT_EQ(entities_.Get("unborn")->BirthTime, 0);
  EXPECT_EQ(homes().Count(), 0);
}

TEST_F(EngineLifecycleTest, UnknownBirthTimesAreBackdatedToOneDayPastMaturity) {
  struct Case {
    double maturityDays;
    double birthTime;
    double expectedBirthTime;
  };
  // The new birth time is the tick time less maturity plus one day: 1000 - (10 + 1) * 24 = 736,
  // and with the assumed maturity 1000 - (30 + 1) * 24 = 256. A negative birth time counts as
  // unknown just like 0.
  const Case kCases[] = {
      {10, 0, 736},
      {0, 0, 256},  // 30 days of maturity are assumed.
      {10, -5, 736},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.maturityDays);
    // Each case gets its own log and world, so "wild" can be added afresh and the count of log
    // lines covers one case only.
    util::LogCapture log;
    testing::EngineWithStores world(log.logger());
    store::EntityStore& entities = world.entities;
    Engine& engine = world.engine;
    SpeciesParams params;
    params.SpeciesID = kDeer;
    params.Lifecycle = DeerLifecycle(c.maturityDays, 0);
    params.HomeCfg = Den();
    engine.RegisterSpecies(params, {WeightedCode{"game:deer", 1}}, "m");
    store::EcoEntity entity;
    entity.UUID = "wild";
    entity.SpeciesID = kDeer;
    entity.X = 5;
    entity.Y = 70;
    entity.Z = -9;
    entity.BirthTime = c.birthTime;
    entity.AgeStage = "juvenile";
    entities.Add(entity);

    engine.TickAllPatches(1000);

    const store::EcoEntity stored = *entities.Get("wild");
    EXPECT_DOUBLE_EQ(stored.BirthTime, c.expectedBirthTime);
    // The stored "juvenile" gives way within the same pass, because the stage is taken from the
    // backdated age of 11 or 31 days.
    EXPECT_EQ(stored.AgeStage, "adult");
    // The backdated adult is sent seeking from where it stands, once.
    const std::optional<HomeRecord> home = engine.HomeManager().GetHome("wild");
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(home->State, "seeking");
    EXPECT_EQ(home->HomeType, "den");
    EXPECT_EQ(home->EntranceSize, "medium");
    EXPECT_EQ(home->EstablishedTime, 1000);
    EXPECT_EQ((std::vector<double>{home->X, home->Y, home->Z}), (std::vector<double>{5, 70, -9}));
    ASSERT_TRUE(stored.Home.has_value());
    EXPECT_EQ(stored.Home->State, "seeking");
    EXPECT_TRUE(log.Contains("Home: seeding den for backdated adult wild (m:deer)"));
    // The line for homeless adults must not appear as well, or the creature would have been sent
    // seeking twice in one pass.
    EXPECT_EQ(log.CountContaining("Home: "), 1);
  }
}

TEST_F(EngineLifecycleTest, BackdatingKeepsAHomeTheManagerAlreadyHolds) {
  RegisterDeer(10, 100, Den());
  AddCreature("wild", 0);
  // Only the manager knows of this home; the stored creature carries no home data. The manager's
  // record alone must therefore be enough to stop the seeding.
  homes().EstablishHome("wild", "den", "medium", 1, 2, 3, 10);

  engine_.TickAllPatches(kNow);

  // Not replaced: still the record made at time 10 at (1, 2, 3).
  EXPECT_EQ(homes().GetHome("wild")->EstablishedTime, 10);
  EXPECT_EQ(homes().GetHome("wild")->X, 1);
  EXPECT_FALSE(log_.Contains("Home: seeding"));
}

TEST_F(EngineLifecycleTest, HomelessAdultsSeekSevenDaysPastMaturityOnce) {
  struct Case {
    const char* name;
    const char* storedStage;
    double daysPastMaturity;
    bool carriesHomeData;
    bool seeks;
  };
  // The ages are maturity plus the offset, so 16.9, 17, 18 and 18 days. The third creature is old
  // enough but still stored as subadult: the search depends on the stage held before the pass, so
  // it has to wait for the next one.
  const Case kCases[] = {
      {"6.9 days", "adult", 6.9, false, false},
      {"7 days", "adult", 7, false, true},
      {"stage grown up only in this pass", "subadult", 8, false, false},
      {"home data restored without a record", "adult", 8, true, false},
  };
  RegisterDeer(10, 100, Den());
  for (const Case& c : kCases) {
    AddAged(c.name, 10 + c.daysPastMaturity, c.storedStage);
    // Even empty home data on the creature counts as having a home, although the manager holds no
    // record for it.
    if (c.carriesHomeData) {
      entities_.Update(c.name, [](store::EcoEntity& e) { e.Home = store::HomeData{}; });
    }
  }

  engine_.TickAllPatches(kNow);

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<HomeRecord> home = homes().GetHome(c.name);
    EXPECT_EQ(home.has_value(), c.seeks);
    if (!home.has_value()) continue;
    EXPECT_EQ(home->State, "seeking");
    EXPECT_EQ((std::vector<double>{home->X, home->Y, home->Z}), (std::vector<double>{5, 70, -9}));
    EXPECT_EQ(home->EstablishedTime, kNow);
  }
  EXPECT_EQ(log_.CountContaining("Home: homeless adult"), 1);
  EXPECT_TRUE(log_.Contains("Home: homeless adult 7 days (m:deer) seeking den after 7 days"));

  // Later passes neither send it again nor restart its search; the creature
  // whose stage was stale now goes looking.
  engine_.TickAllPatches(kNow + 24);
  // The names double as UUIDs, and the trailing space limits the match to the creature called "7
  // days".
  EXPECT_EQ(log_.CountContaining("Home: homeless adult 7 days "), 1);
  EXPECT_EQ(homes().GetHome("7 days")->EstablishedTime, kNow);
  EXPECT_TRUE(homes().GetHome("stage grown up only in this pass").has_value());
  // One day later it is 7.9 days past maturity, so it has crossed the limit of 7.
  EXPECT_TRUE(homes().GetHome("6.9 days").has_value());
  EXPECT_FALSE(homes().GetHome("home data restored without a record").has_value());
}

TEST_F(EngineLifecycleTest, TickAdvancesHomesOfRegisteredHomeTypesOnly) {
  RegisterDeer(10, 100, Den(/*establishmentDays=*/3, /*decayDays=*/2));
  // None of the three owners exists in the entity store, so the home pass is shown to work from
  // the home records alone.
  homes().EstablishHome("den owner", "den", "medium", 1, 2, 3, 100);
  homes().EstablishHome("nest owner", "nest", "small", 1, 2, 3, 100);
  homes().EstablishHome("gone owner", "den", "medium", 1, 2, 3, 10);
  homes().AbandonHome("gone owner", 50);

  // Abandoned at 50 with 2 days of decay, the third home lasts until 50 + 48 = 98, so at 97 it
  // must still be there.
  engine_.TickAllPatches(97);
  EXPECT_EQ(homes().GetHome("den owner")->State, "establishing");
  EXPECT_TRUE(homes().GetHome("gone owner").has_value());

  // A tick at the same time again still runs the home pass.
  engine_.TickAllPatches(172);
  engine_.TickAllPatches(172);
  // Established at 100, the den becomes active once 72 hours have passed, which is exactly at 172.
  // The nest is just as old but stays as it was, as no registered species uses that home type.
  EXPECT_EQ(homes().GetHome("den owner")->State, "active");
  EXPECT_EQ(homes().GetHome("nest owner")->State, "establishing");
  EXPECT_FALSE(homes().GetHome("gone owner").has_value());
}

TEST_F(EngineLifecycleTest, ClearEmptiesHomesAndHerdsButHerdIdsCountOn) {
  RegisterDeer(10, 100, Den());
  homes().SeekHome("a", "den", "medium", 1, 2, 3, 10);
  engine_.HerdRegistry().CreateHerd(kDeer, "patch-0001", {"a", "b"});
  const Herd second = engine_.HerdRegistry().CreateHerd(kDeer, "patch-0001", {"c"});

  engine_.Clear();

  EXPECT_EQ(homes().Count(), 0);
  EXPECT_EQ(engine_.HerdRegistry().Count(), 0);
  EXPECT_FALSE(engine_.HerdRegistry().GetHerdForEntity("a").has_value());
  EXPECT_EQ(second.ID, "herd-2");
  // The numbering goes on from herd-2 although the registry is empty, so an ID handed out before
  // Clear never comes to mean another herd. "a" can join a new herd because its old membership is
  // gone.
  EXPECT_EQ(engine_.HerdRegistry().CreateHerd(kDeer, "patch-0001", {"a"}).ID, "herd-3");
}

// Ticks age creatures while request handlers change the entity store and the
// homes without the engine's lock.
TEST(EngineLifecycleConcurrencyTest, PassesRunBesideStoreAndHomeChanges) {
  util::LogCapture log;
  testing::EngineWithStores world(log.logger(), EngineOptions{.spawnSeed = 1, .breedingSeed = 2});
  store::EntityStore& entities = world.entities;
  Engine& engine = world.engine;
  SpeciesParams params;
  params.SpeciesID = kDeer;
  params.CarryingCap = 100;  // Breeding stops at 150 creatures.
  // Short spans let several generations grow up, breed and die within the 200 ticks.
  params.Lifecycle = DeerLifecycle(2, 20);
  params.Lifecycle->LitterSizeMin = 1;
  params.Lifecycle->LitterSizeMax = 2;
  params.Lifecycle->BreedingMonths = {0};
  params.HomeCfg = Den(1, 1);
  engine.RegisterSpecies(params, {WeightedCode{"game:deer", 1}}, "m");
  constexpr int kCreatures = 40;
  for (int i = 0; i < kCreatures; ++i) {
    store::EcoEntity entity;
    entity.UUID = "deer-" + std::to_string(i);
    entity.SpeciesID = kDeer;
    entities.Add(entity);
  }

  std::atomic<bool> done{false};
  std::thread ticker([&] {
    // Each step adds 24 hours, so the loop covers 200 days, one per tick.
    for (int hour = 1; hour <= 200; ++hour) engine.TickAllPatches(24.0 * hour);
    done = true;
  });
  std::thread handlers([&] {
    int round = 0;
    // The handlers go on until the ticker has finished, so the two overlap for as long as there
    // are ticks; the flag is atomic because both threads use it.
    while (!done) {
      const std::string uuid = "deer-" + std::to_string(round % kCreatures);
      engine.HomeManager().UpdateHomeCoordinates(uuid, round, 64, -round);
      entities.UpdateFromVsState(uuid, round, 64, -round, 10, 5, "");
      // A death now and then, sparing most of the herd for breeding.
      if (round % 7 == 0 && round / 7 < kCreatures / 4) {
        // Rounds 0, 7, 14 and so on up to 63 remove deer-0 to deer-9, a quarter of the 40. Later
        // rounds still send updates for those UUIDs, so changes to creatures already gone are
        // exercised too.
        entities.Remove("deer-" + std::to_string(round / 7));
      }
      // Homes are removed while the loop runs, so it needs All() to return a snapshot and not a
      // view of the live records.
      for (const HomeRecord& home : engine.HomeManager().All()) {
        if (home.State == "abandoned") engine.HomeManager().RemoveHome(home.OwnerUUID);
      }
      ++round;
    }
  });
  ticker.join();
  handlers.join();

  // Far past every lifespan: every creature of the species dies of old age
  // and takes its home along. Only creatures the handlers removed may leave a
  // home behind.
  engine.TickAllPatches(24.0 * 400);
  // The last tick before was at day 200, so at day 400 even the youngest creature is ten times
  // past its lifespan of 20 days.
  for (const store::EcoEntity& entity : entities.All()) EXPECT_NE(entity.SpeciesID, kDeer);
  for (const HomeRecord& home : engine.HomeManager().All()) {
    EXPECT_TRUE(home.OwnerUUID.starts_with("deer-")) << home.OwnerUUID;
  }
  // Guards against a run without births, in which the breeding path would never have met the other
  // thread.
  EXPECT_GT(log.CountContaining("Breeding: m:deer produced"), 0);
}

}  // namespace
}  // namespace fernmarch::simulation
