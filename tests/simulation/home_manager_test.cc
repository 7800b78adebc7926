/*
 * Checks a manager that keeps one home record per owner and copies most changes into the HomeData
 * of the owner's entity. A seeking home becomes establishing when it gets coordinates; ticks then
 * make it active, or drop it once it has been abandoned for the configured days. Seeking, moving,
 * abandoning and removing update the entity, while pairing a mate, ticking and clearing do not, so
 * the copy can lag behind the record. The last tests run the manager inside the engine and from
 * several threads at once.
 */
#include "simulation/home_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace {

using fernmarch::simulation::Engine;
using fernmarch::simulation::HomeConfig;
using fernmarch::simulation::HomeConfigs;
using fernmarch::simulation::HomeManager;
using fernmarch::simulation::HomeRecord;
using fernmarch::simulation::PatchStore;
using fernmarch::simulation::SpeciesParams;
using fernmarch::store::EcoEntity;
using fernmarch::store::EntityStore;
using fernmarch::store::HomeData;
using ::testing::UnorderedElementsAre;

// The map has the single key "den", so a home of another type finds no settings in it.
HomeConfigs denConfig(float establishmentDays, float decayDays) {
  HomeConfig config;
  config.HomeType = "den";
  config.EstablishmentDays = establishmentDays;
  config.DecayDays = decayDays;
  config.EntranceSize = "small";
  return {{"den", config}};
}

// What the owner's HomeData must show after `record` was mirrored.
HomeData mirrored(const HomeRecord& record) {
  // OwnerUUID and AbandonedTime are left out, so a change in either alone does not alter the
  // expected copy.
  HomeData home;
  home.X = record.X;
  home.Y = record.Y;
  home.Z = record.Z;
  home.HomeType = record.HomeType;
  home.EstablishedTime = record.EstablishedTime;
  home.MateUUID = record.MateUUID;
  home.State = record.State;
  home.EntranceSize = record.EntranceSize;
  return home;
}

// One entity, "owner", is in the store; ids such as "other" and "ghost" get records but have no
// entity to mirror into.
class HomeManagerTest : public ::testing::Test {
 protected:
  HomeManagerTest() {
    EcoEntity owner;
    owner.UUID = "owner";
    owner.SpeciesID = "fox";
    entities_.Add(owner);
  }

  std::optional<HomeData> ownerHome() const { return entities_.Get("owner")->Home; }

  // Declared before homes_, which takes its address, so the store is built first and destroyed
  // last.
  EntityStore entities_;
  HomeManager homes_{&entities_};
};

TEST_F(HomeManagerTest, SeekHomeReplacesAnActiveHome) {
  homes_.EstablishHome("owner", "den", "small", 1, 2, 3, 10);
  homes_.SetHomeState("owner", "active");
  homes_.PairMate("owner", "mate");
  homes_.SetAbandonedTime("owner", 20);

  homes_.SeekHome("owner", "burrow", "tiny", 7, 8, 9, 500);

  const std::optional<HomeRecord> home = homes_.GetHome("owner");
  ASSERT_TRUE(home.has_value());
  // Fields not set here, the mate and the abandonment time, must be back at their defaults:
  // seeking replaces the whole record, not just the place.
  HomeRecord want;
  want.OwnerUUID = "owner";
  want.X = 7;
  want.Y = 8;
  want.Z = 9;
  want.HomeType = "burrow";
  want.EstablishedTime = 500;
  want.State = "seeking";
  want.EntranceSize = "tiny";
  EXPECT_EQ(*home, want);
  EXPECT_EQ(ownerHome(), mirrored(want));
  EXPECT_EQ(homes_.Count(), 1);
}

// The place changes in all four states, but just "seeking" advances. EstablishedTime stays at 100,
// so a move does not restart the wait for establishment.
TEST_F(HomeManagerTest, UpdateHomeCoordinatesMovesAndAdvancesOnlySeeking) {
  struct Case {
    const char* state;
    const char* want;
  };
  const Case kCases[] = {
      {"seeking", "establishing"},
      {"establishing", "establishing"},
      {"active", "active"},
      {"abandoned", "abandoned"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state);
    homes_.SeekHome("owner", "den", "small", 1, 2, 3, 100);
    homes_.SetHomeState("owner", c.state);

    EXPECT_TRUE(homes_.UpdateHomeCoordinates("owner", 40, 64, -12));

    const std::optional<HomeRecord> home = homes_.GetHome("owner");
    EXPECT_EQ(home->State, c.want);
    EXPECT_EQ(home->X, 40);
    EXPECT_EQ(home->Y, 64);
    EXPECT_EQ(home->Z, -12);
    EXPECT_EQ(home->EstablishedTime, 100);
    EXPECT_EQ(ownerHome(), mirrored(*home));
  }
}

TEST_F(HomeManagerTest, OperationsOnUnknownOwnersDoNothing) {
  EXPECT_FALSE(homes_.UpdateHomeCoordinates("stranger", 1, 2, 3));
  homes_.AbandonHome("stranger", 5);
  homes_.SetAbandonedTime("stranger", 5);
  homes_.SetHomeState("stranger", "active");
  homes_.PairMate("stranger", "mate");
  homes_.RemoveHome("stranger");
  EXPECT_FALSE(homes_.GetHome("stranger").has_value());
  EXPECT_EQ(homes_.Count(), 0);
}

// Times are in hours and the limit is inclusive: established at 100 with 3 days, a home turns
// active at 100 + 3 * 24 = 172 and not at 171.
TEST_F(HomeManagerTest, TickEstablishesAfterEstablishmentDays) {
  struct Case {
    const char* name;
    const char* state;
    float establishmentDays;
    double tickTime;
    const char* want;
  };
  const Case kCases[] = {
      {"one hour short", "establishing", 3, 171, "establishing"},
      {"exactly three days", "establishing", 3, 172, "active"},
      {"zero days, same hour", "establishing", 0, 100, "active"},
      {"seeking never establishes by time", "seeking", 0, 1e6, "seeking"},
      {"active stays", "active", 3, 1e6, "active"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    homes_.EstablishHome("owner", "den", "small", 1, 2, 3, 100);
    homes_.SetHomeState("owner", c.state);

    homes_.TickHomes(c.tickTime, denConfig(c.establishmentDays, 0));

    EXPECT_EQ(homes_.GetHome("owner")->State, c.want);
    // The tick does not mirror.
    EXPECT_EQ(ownerHome()->State, c.state);
  }
}

// Decay is due at the abandonment time plus days * 24, limit included: 50 + 2 * 24 = 98. Zero
// decay days turn it off, and an abandonment time of 0 counts as none recorded, so that home stays
// however late the tick.
TEST_F(HomeManagerTest, TickRemovesAbandonedHomesOnlyAfterPositiveDecayDays) {
  struct Case {
    const char* name;
    float decayDays;
    double abandonedTime;
    double tickTime;
    bool removed;
  };
  const Case kCases[] = {
      {"no decay", 0, 50, 1e6, false},
      {"just short of two days", 2, 50, 97.9, false},
      {"two days", 2, 50, 98, true},
      {"long after", 2, 50, 5000, true},
      {"no abandonment time", 2, 0, 5000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    homes_.SeekHome("owner", "den", "small", 1, 2, 3, 10);
    homes_.AbandonHome("owner", c.abandonedTime);

    homes_.TickHomes(c.tickTime, denConfig(1, c.decayDays));

    EXPECT_EQ(homes_.GetHome("owner").has_value(), !c.removed);
    // Decay is not mirrored: the owner keeps its abandoned home.
    ASSERT_TRUE(ownerHome().has_value());
    EXPECT_EQ(ownerHome()->State, "abandoned");
  }
}

TEST_F(HomeManagerTest, TickLeavesHomeTypesWithoutConfigurationAlone) {
  homes_.EstablishHome("owner", "nest", "small", 1, 2, 3, 0);
  homes_.SeekHome("other", "nest", "small", 1, 2, 3, 0);
  homes_.AbandonHome("other", 1);
  // With these settings a den would establish at once and an abandoned one would go at 1 + 24 =
  // 25, so a tick at 1e6 shows that "nest" is skipped and not just early.
  homes_.TickHomes(1e6, denConfig(0, 1));
  homes_.TickHomes(1e6, {});
  EXPECT_EQ(homes_.GetHome("owner")->State, "establishing");
  EXPECT_EQ(homes_.GetHome("other")->State, "abandoned");
}

// PairMate writes to the record alone; a later mirrored change copies the whole record, and the
// mate with it.
TEST_F(HomeManagerTest, MateShowsInHomeDataOnlyAtTheNextMirroring) {
  homes_.SeekHome("owner", "den", "small", 1, 2, 3, 10);
  homes_.PairMate("owner", "mate-1");

  EXPECT_EQ(homes_.GetHome("owner")->MateUUID, "mate-1");
  EXPECT_EQ(ownerHome()->MateUUID, "");

  EXPECT_TRUE(homes_.UpdateHomeCoordinates("owner", 4, 5, 6));
  EXPECT_EQ(ownerHome()->MateUUID, "mate-1");
}

TEST_F(HomeManagerTest, AbandonHomeIsMirroredButAbandonedTimeIsNot) {
  homes_.SeekHome("owner", "den", "small", 1, 2, 3, 10);
  homes_.AbandonHome("owner", 30);
  EXPECT_EQ(ownerHome()->State, "abandoned");
  EXPECT_EQ(homes_.GetHome("owner")->AbandonedTime, 30);
  homes_.SetAbandonedTime("owner", 60);
  EXPECT_EQ(homes_.GetHome("owner")->AbandonedTime, 60);
  EXPECT_EQ(ownerHome(), mirrored(*homes_.GetHome("owner")));  // Not a mirrored field.
}

TEST_F(HomeManagerTest, FindHomesNearIgnoresHeightAndIncludesTheBoundary) {
  struct Case {
    const char* owner;
    double x, y, z;
  };
  const Case kHomes[] = {
      {"at-3-4", 3, 70, 4},       // Distance 5: on the boundary.
      {"at-4-4", 4, 0, 4},        // Distance 5.66.
      {"at-m3-m4", -3, -60, -4},  // Distance 5, other quadrant.
      {"at-0-0", 0, 200, 0},
  };
  for (const Case& h : kHomes) homes_.SeekHome(h.owner, "den", "small", h.x, h.y, h.z, 0);

  std::vector<std::string> found;
  // The arguments are x, z and radius. Distance is taken in the ground plane, so "at-0-0" is found
  // despite its height of 200, and sqrt(9 + 16) = 5 still counts as inside.
  for (const HomeRecord& home : homes_.FindHomesNear(0, 0, 5)) found.push_back(home.OwnerUUID);
  EXPECT_THAT(found, UnorderedElementsAre("at-3-4", "at-m3-m4", "at-0-0"));
  EXPECT_TRUE(homes_.FindHomesNear(100, 100, 5).empty());
}

// Unlike decay and Clear, an explicit removal also empties the entity's Home.
TEST_F(HomeManagerTest, RemoveHomeClearsTheOwnersHome) {
  homes_.SeekHome("owner", "den", "small", 1, 2, 3, 10);
  ASSERT_TRUE(ownerHome().has_value());
  homes_.RemoveHome("owner");
  EXPECT_FALSE(homes_.GetHome("owner").has_value());
  EXPECT_FALSE(ownerHome().has_value());
  EXPECT_EQ(homes_.Count(), 0);
}

TEST_F(HomeManagerTest, ClearForgetsHomesButLeavesHomeData) {
  homes_.SeekHome("owner", "den", "small", 1, 2, 3, 10);
  homes_.SeekHome("other", "den", "small", 1, 2, 3, 10);
  homes_.Clear();
  EXPECT_EQ(homes_.Count(), 0);
  EXPECT_TRUE(homes_.All().empty());
  EXPECT_EQ(ownerHome()->State, "seeking");
}

// Mirroring skips an absent entity and does not create one, while the record goes on as usual.
TEST_F(HomeManagerTest, OwnerMissingFromTheStoreKeepsItsRecord) {
  homes_.SeekHome("ghost", "den", "small", 1, 2, 3, 10);
  EXPECT_TRUE(homes_.UpdateHomeCoordinates("ghost", 4, 5, 6));
  EXPECT_EQ(homes_.GetHome("ghost")->State, "establishing");
  EXPECT_FALSE(entities_.Get("ghost").has_value());
}

// A null store is a valid argument: records are kept as usual and mirroring is left out.
TEST(HomeManagerWithoutStoreTest, WorksWithoutMirroring) {
  HomeManager homes(nullptr);
  homes.SeekHome("owner", "den", "small", 1, 2, 3, 10);
  EXPECT_TRUE(homes.UpdateHomeCoordinates("owner", 4, 5, 6));
  homes.AbandonHome("owner", 20);
  homes.RemoveHome("owner");
  EXPECT_EQ(homes.Count(), 0);
}

TEST_F(HomeManagerTest, ReadsHandOutCopies) {
  homes_.SeekHome("owner", "den", "small", 1, 2, 3, 10);
  std::vector<HomeRecord> all = homes_.All();
  ASSERT_EQ(all.size(), 1u);
  all[0].State = "active";
  homes_.GetHome("owner")->State = "active";
  // Centre x = 1 and z = 3 match the home, whose height 2 plays no part. If nothing were found,
  // at(0) would throw instead of reading past the end.
  homes_.FindHomesNear(1, 3, 1).at(0).State = "active";
  EXPECT_EQ(homes_.GetHome("owner")->State, "seeking");
}

// The simulation tick advances homes with the configurations of the
// registered species, and a world change forgets them.
TEST(HomeManagerInEngineTest, TickAdvancesHomesOfConfiguredTypesAndClearForgetsThem) {
  // Declared before world, so the capture outlives the engine that was given its logger.
  fernmarch::util::LogCapture log;
  fernmarch::testing::EngineWithStores world(log.logger());
  Engine& engine = world.engine;

  SpeciesParams fox;
  fox.SpeciesID = "test:fox";
  fox.HomeCfg = HomeConfig{"den", 16, false, 1, 2, "small"};
  engine.RegisterSpecies(fox, {}, "test");
  SpeciesParams owl;  // Has no home settings.
  owl.SpeciesID = "test:owl";
  engine.RegisterSpecies(owl, {}, "test");

  HomeManager& homes = engine.HomeManager();
  homes.EstablishHome("fox-1", "den", "small", 0, 0, 0, 100);
  homes.EstablishHome("owl-1", "nest", "small", 0, 0, 0, 100);
  homes.EstablishHome("fox-2", "den", "small", 0, 0, 0, 100);
  homes.AbandonHome("fox-2", 100);

  // Hour 148 is 48 hours after 100, enough for both day settings of the den, 1 and 2. No
  // registered species configures "nest", so that home does not advance.
  engine.TickAllPatches(148);

  EXPECT_EQ(homes.GetHome("fox-1")->State, "active");
  EXPECT_EQ(homes.GetHome("owl-1")->State, "establishing");
  EXPECT_FALSE(homes.GetHome("fox-2").has_value());

  // The homes reference is read again after this, so Clear has to empty the manager in place
  // rather than replace it.
  engine.Clear();
  EXPECT_EQ(homes.Count(), 0);
}

// Several callers change the same owner's home at once, as the tick and the
// entity sync do. After every round, whatever the interleaving, the owner's
// HomeData must match its record (or be absent with it): a mirror written
// late must never overwrite a newer one.
TEST(HomeManagerConcurrencyTest, MirrorsEndWithTheLatestRecord) {
  EntityStore entities;
  HomeManager homes(&entities);
  EcoEntity entity;
  entity.UUID = "owner";
  entities.Add(entity);

  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  // A plain int is enough: the barrier runs check in one thread while the others wait, and the
  // last read follows the joins.
  int mismatches = 0;
  // std::barrier requires a completion function that does not throw, hence noexcept. Record and
  // entity are read in two steps, which gives a matching pair because no thread writes between
  // rounds.
  auto check = [&]() noexcept {
    const std::optional<HomeRecord> record = homes.GetHome("owner");
    const std::optional<HomeData> home = entities.Get("owner")->Home;
    // The presence test comes first, so *home is reached when both values exist.
    if (record.has_value() != home.has_value() || (record && *home != mirrored(*record))) {
      ++mismatches;
    }
  };
  std::barrier roundDone(kThreads, check);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Distinct for each thread and round, since i stays below 100000: t = 3, i = 7 gives
        // 300007.
        const double v = t * 100000.0 + i;
        // With six threads, t + i puts each of them on a different case in a given round, so
        // different operations compete for the one owner.
        switch ((t + i) % 6) {
          case 0:
            homes.SeekHome("owner", "den", "small", v, v, v, v);
            break;
          case 1:
            homes.UpdateHomeCoordinates("owner", v, -v, v);
            break;
          case 2:
            homes.SetHomeState("owner", "state-" + std::to_string(v));
            break;
          case 3:
            homes.AbandonHome("owner", v);
            break;
          case 4:
            homes.EstablishHome("owner", "nest", "large", -v, v, -v, v);
            break;
          case 5:
            // One thread gets here per round, and i % 4 limits removal to 500 of the 2000 rounds,
            // so most rounds end with a record to compare.
            if (i % 4 == 0) homes.RemoveHome("owner");
            break;
        }
        // Each thread must arrive once per round, even if its case did nothing; otherwise the
        // others would wait forever.
        roundDone.arrive_and_wait();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
