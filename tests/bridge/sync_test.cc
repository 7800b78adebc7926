// SyncEntities through a real gRPC client: state updates, home reports and
// updates, and the spawns and despawns of the loaded patches.

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/components.h"
#include "app/flags.h"
#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/home_manager.h"
#include "simulation/patch_store.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "testing/test_bridge.h"
#include "util/logger.h"
#include "world/clock.h"

namespace fernmarch {
namespace {

using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing::TestBridge;

constexpr char kHare[] = "testmod:hare";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

v1::VsEntityState State(const std::string& uuid, double x, double y, double z) {
  v1::VsEntityState state;
  state.set_uuid(uuid);
  state.set_x(x);
  state.set_y(y);
  state.set_z(z);
  state.set_health(15);
  state.set_saturation(4);
  return state;
}

v1::SyncEntitiesRequest Sync(double worldTime, std::vector<v1::VsEntityState> states = {}) {
  v1::SyncEntitiesRequest request;
  request.set_world_time(worldTime);
  for (v1::VsEntityState& state : states) *request.add_entities() = std::move(state);
  return request;
}

store::EcoEntity Creature(const std::string& uuid, double x, double z) {
  store::EcoEntity entity;
  entity.UUID = uuid;
  entity.SpeciesID = kHare;
  entity.X = x;
  entity.Y = 70;
  entity.Z = z;
  entity.AddonData = R"({"keep":true})";
  return entity;
}

store::HomeData SeekingHome() {
  return store::HomeData{.X = 1.5,
                         .Y = 64,
                         .Z = -3.25,
                         .HomeType = "burrow",
                         .EstablishedTime = 12,
                         .MateUUID = "mate-1",
                         .State = "seeking",
                         .EntranceSize = "small"};
}

// A test bridge whose engine knows the hare (when asked) and whose patches
// are placed by hand, one chunk each, each chunk loaded through ChunkLoaded.
class SyncEntitiesTest : public ::testing::Test {
 protected:
  void RegisterHare() {
    simulation::SpeciesParams hare;
    hare.SpeciesID = kHare;
    hare.CarryingCap = 50;
    bridge_.components().engine().RegisterSpecies(hare, {{"game:hare", 1}}, "testmod");
  }

  // A patch over chunk (chunkX, 0) holding `population` hares, its chunk
  // loaded. Returns its id.
  std::string AddLoadedPatch(int32_t chunkX, double population) {
    simulation::HabitatPatch patch;
    patch.Chunks = {{chunkX, 0}};
    patch.Populations[kHare] = population;
    auto stored = bridge_.components().patchStore().Add(std::move(patch));
    EXPECT_TRUE(stored.ok());
    v1::ChunkLoadedResponse loaded;
    EXPECT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(chunkX, 0, false), &loaded).ok());
    return (*stored)->ID;
  }

  v1::SyncEntitiesResponse CallSync(const v1::SyncEntitiesRequest& request) {
    v1::SyncEntitiesResponse response;
    EXPECT_TRUE(bridge_.SyncEntities(request, &response).ok());
    return response;
  }

  store::EntityStore& entities() { return bridge_.components().entityStore(); }

  TestBridge bridge_;
};

// ---- State updates and homes ----------------------------------------------------

TEST_F(SyncEntitiesTest, AppliesStatesAndSetsTheClock) {
  entities().Add(Creature("a", 0, 0));
  v1::VsEntityState state = State("a", 10, 71, -5);
  state.set_current_ai_task("wander");
  const v1::SyncEntitiesResponse response =
      CallSync(Sync(250.25, {state, State("unknown", 1, 2, 3)}));

  EXPECT_THAT(response.updates(), IsEmpty());
  EXPECT_EQ(bridge_.components().clock().WorldTime(), 250.25);
  const store::EcoEntity a = *entities().Get("a");
  EXPECT_EQ(a.X, 10);
  EXPECT_EQ(a.Y, 71);
  EXPECT_EQ(a.Z, -5);
  EXPECT_EQ(a.Health, 15);
  EXPECT_EQ(a.Saturation, 4);
  EXPECT_EQ(a.AddonData, R"({"keep":true})");  // An empty addon text keeps the old one.
  EXPECT_FALSE(entities().Get("unknown").has_value());
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: 2 entity states received, world_time=250.2"));
}

TEST_F(SyncEntitiesTest, EstablishingReportGivesAHomeWithoutAnUpdate) {
  entities().Add(Creature("a", 0, 0));
  v1::VsEntityState state = State("a", 1, 2, 3);
  state.set_home_state("establishing");
  state.set_home_x(100.5);
  state.set_home_y(65);
  state.set_home_z(-40);
  const v1::SyncEntitiesResponse response = CallSync(Sync(10, {state}));

  EXPECT_THAT(response.updates(), IsEmpty());
  const store::EcoEntity a = *entities().Get("a");
  ASSERT_TRUE(a.Home.has_value());
  store::HomeData expected;
  expected.X = 100.5;
  expected.Y = 65;
  expected.Z = -40;
  expected.State = "establishing";
  EXPECT_EQ(*a.Home, expected);
}

TEST_F(SyncEntitiesTest, EstablishingReportMovesAnExistingHome) {
  store::EcoEntity entity = Creature("a", 0, 0);
  entity.Home = SeekingHome();
  entities().Add(entity);
  v1::VsEntityState state = State("a", 1, 2, 3);
  state.set_home_state("establishing");
  state.set_home_x(7);
  state.set_home_y(8);
  state.set_home_z(9);
  CallSync(Sync(10, {state}));

  store::HomeData expected = SeekingHome();
  expected.X = 7;
  expected.Y = 8;
  expected.Z = 9;
  expected.State = "establishing";
  EXPECT_EQ(entities().Get("a")->Home, expected);
}

TEST_F(SyncEntitiesTest, EstablishingReportMovesTheHomeManagersRecord) {
  entities().Add(Creature("a", 0, 0));
  simulation::HomeManager& homes = bridge_.components().engine().HomeManager();
  homes.SeekHome("a", "burrow", "small", 1, 2, 3, 50);
  v1::VsEntityState state = State("a", 1, 2, 3);
  state.set_home_state("establishing");
  state.set_home_x(-7);
  state.set_home_y(66);
  state.set_home_z(9.5);
  const v1::SyncEntitiesResponse response = CallSync(Sync(60, {state}));

  const std::optional<simulation::HomeRecord> record = homes.GetHome("a");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State, "establishing");
  EXPECT_EQ(record->X, -7);
  EXPECT_EQ(record->Y, 66);
  EXPECT_EQ(record->Z, 9.5);
  // The entity mirrors the record and agrees with the report: no update.
  const store::EcoEntity a = *entities().Get("a");
  ASSERT_TRUE(a.Home.has_value());
  EXPECT_EQ(a.Home->HomeType, "burrow");
  EXPECT_EQ(a.Home->EntranceSize, "small");
  EXPECT_EQ(a.Home->EstablishedTime, 50);
  EXPECT_EQ(a.Home->State, "establishing");
  EXPECT_EQ(a.Home->X, -7);
  EXPECT_THAT(response.updates(), IsEmpty());
}

TEST_F(SyncEntitiesTest, HomeUpdatesForDifferingHomeStates) {
  store::EcoEntity seeking = Creature("seeking", 0, 0);
  seeking.Home = SeekingHome();
  entities().Add(seeking);
  store::EcoEntity agreeing = Creature("agreeing", 0, 0);
  agreeing.Home = SeekingHome();
  entities().Add(agreeing);
  entities().Add(Creature("homeless", 0, 0));

  v1::VsEntityState agrees = State("agreeing", 0, 0, 0);
  agrees.set_home_state("seeking");
  const v1::SyncEntitiesResponse response =
      CallSync(Sync(10, {State("seeking", 0, 0, 0), agrees, State("homeless", 0, 0, 0),
                         State("nobody", 0, 0, 0)}));

  ASSERT_THAT(response.updates(), SizeIs(1));
  const v1::EntityStateUpdate& update = response.updates(0);
  EXPECT_EQ(update.uuid(), "seeking");
  v1::HomeData expected;
  expected.set_x(1.5);
  expected.set_y(64);
  expected.set_z(-3.25);
  expected.set_home_type("burrow");
  expected.set_established_time(12);
  expected.set_mate_uuid("mate-1");
  expected.set_state("seeking");
  expected.set_entrance_size("small");
  EXPECT_TRUE(MessageDifferencer::Equals(update.home(), expected)) << update.DebugString();
  EXPECT_EQ(update.health(), 0);
  EXPECT_EQ(update.saturation(), 0);
  EXPECT_TRUE(update.sim_state().empty());
  EXPECT_TRUE(update.addon_data_json().empty());
}

// A home update answers the home as it stands once every state of the request
// is applied: a later establishing report of the same creature counts.
TEST_F(SyncEntitiesTest, HomeUpdatesFollowLaterStatesOfTheSameCreature) {
  store::EcoEntity twice = Creature("twice", 0, 0);
  twice.Home = SeekingHome();
  entities().Add(twice);

  v1::VsEntityState establishing = State("twice", 3, 70, 4);
  establishing.set_home_state("establishing");
  establishing.set_home_x(9);
  establishing.set_home_y(65);
  establishing.set_home_z(-2);
  const v1::SyncEntitiesResponse response =
      CallSync(Sync(10, {State("twice", 1, 70, 1), establishing, State("twice", 2, 70, 2)}));

  // The first and the last state differ from the home now establishing; the
  // establishing report agrees with it.
  ASSERT_THAT(response.updates(), SizeIs(2));
  for (const v1::EntityStateUpdate& update : response.updates()) {
    EXPECT_EQ(update.uuid(), "twice");
    EXPECT_EQ(update.home().state(), "establishing");
    EXPECT_EQ(update.home().x(), 9);
  }
  const std::optional<store::EcoEntity> stored = entities().Get("twice");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->X, 2);
}

// ---- Bad numbers ------------------------------------------------------------------

TEST_F(SyncEntitiesTest, NonFiniteNumbersNeverReachTheStores) {
  bridge_.components().clock().SetWorldTime(42);
  store::EcoEntity entity = Creature("a", 3, 4);
  entity.Home = SeekingHome();
  entities().Add(entity);
  entities().Add(Creature("b", 3, 4));

  v1::VsEntityState badPosition = State("a", kNaN, 0, 0);
  badPosition.set_home_state("establishing");
  v1::VsEntityState badHome = State("b", 5, 6, 7);
  badHome.set_home_state("establishing");
  badHome.set_home_x(kInf);
  const v1::SyncEntitiesResponse response = CallSync(Sync(kNaN, {badPosition, badHome}));

  EXPECT_EQ(bridge_.components().clock().WorldTime(), 42);
  const store::EcoEntity a = *entities().Get("a");
  EXPECT_EQ(a.X, 3);
  EXPECT_EQ(a.Home, SeekingHome());
  // The refused state asks for no home update either.
  EXPECT_THAT(response.updates(), IsEmpty());
  const store::EcoEntity b = *entities().Get("b");
  EXPECT_EQ(b.X, 5);  // The state itself is sound.
  EXPECT_FALSE(b.Home.has_value());
  EXPECT_TRUE(bridge_.logs().Contains("Warning: SyncEntities: ignored non-finite world_time"));
  EXPECT_TRUE(bridge_.logs().Contains(
      "Warning: SyncEntities: ignored 1 entity states with non-finite position"));
  EXPECT_TRUE(bridge_.logs().Contains(
      "Warning: SyncEntities: ignored 1 establishing reports with non-finite home position "
      "(first uuid \"b\")"));
}

TEST_F(SyncEntitiesTest, ExtremeCoordinatesAreSafe) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  RegisterHare();
  AddLoadedPatch(0, 0);
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(kMin, kMax, false), &loaded).ok());
  simulation::HomeManager& homes = bridge_.components().engine().HomeManager();
  for (const char* uuid : {"far", "h1", "h2", "h3"}) {
    entities().Add(Creature(uuid, 4, 4));
    homes.SeekHome(uuid, "burrow", "small", 4, 64, 4, 5);
  }

  // "far" leaves for the edge of the world; the three left in the patch are
  // a surplus over its population of 0.
  const v1::SyncEntitiesResponse response = CallSync(Sync(10, {State("far", 1e300, 0, -1e300)}));
  EXPECT_EQ(entities().Get("far")->ChunkKey(), std::make_pair(kMax, kMin));
  EXPECT_THAT(response.despawn_uuids(), ElementsAre("h3", "h2", "h1"));
  EXPECT_TRUE(entities().Get("far").has_value());
  // Despawned creatures take their homes with them; the one kept keeps its.
  EXPECT_FALSE(homes.GetHome("h1").has_value());
  EXPECT_TRUE(homes.GetHome("far").has_value());
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: spawn=0, despawn=3 (loaded regions=2)"));
}

// ---- Spawns and despawns ----------------------------------------------------------

TEST_F(SyncEntitiesTest, NoSpeciesNoSpawns) {
  AddLoadedPatch(0, 5);
  entities().Add(Creature("a", 0, 0));
  const v1::SyncEntitiesResponse response = CallSync(Sync(10, {State("a", 9, 9, 9)}));

  EXPECT_THAT(response.spawn_entities(), IsEmpty());
  EXPECT_THAT(response.despawn_uuids(), IsEmpty());
  EXPECT_EQ(entities().Get("a")->X, 9);
  EXPECT_EQ(bridge_.logs().CountContaining("SyncEntities:"), 1);
}

TEST_F(SyncEntitiesTest, OnePatchHandsOutAtMostEight) {
  RegisterHare();
  AddLoadedPatch(0, 12);
  const v1::SyncEntitiesResponse response = CallSync(Sync(10));

  ASSERT_THAT(response.spawn_entities(), SizeIs(8));
  EXPECT_EQ(entities().Count(), 8u);
  for (const v1::EcoEntityData& view : response.spawn_entities()) {
    const std::optional<store::EcoEntity> stored = entities().Get(view.uuid());
    ASSERT_TRUE(stored.has_value()) << view.uuid();
    EXPECT_TRUE(MessageDifferencer::Equals(view, bridge::entityToProto(*stored)));
    EXPECT_EQ(view.species_id(), kHare);
    EXPECT_EQ(view.vs_entity_code(), "game:hare");
    EXPECT_EQ(view.owner_mod_id(), "testmod");
  }
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: spawn=8, despawn=0 (loaded regions=1)"));

  // The four dropped spawns are still pending: nothing more yet.
  const v1::SyncEntitiesResponse again = CallSync(Sync(11));
  EXPECT_THAT(again.spawn_entities(), IsEmpty());
  EXPECT_THAT(again.despawn_uuids(), IsEmpty());
}

// A deficit of 1,500 is pending in full after the first sync hands out 8:
// the second sync orders nothing new.
TEST_F(SyncEntitiesTest, ALargeDeficitIsNotOrderedAgainBySecondSync) {
  RegisterHare();
  AddLoadedPatch(0, 1500);
  ASSERT_THAT(CallSync(Sync(10)).spawn_entities(), SizeIs(8));
  const v1::SyncEntitiesResponse second = CallSync(Sync(11));
  EXPECT_THAT(second.spawn_entities(), IsEmpty());
  EXPECT_THAT(second.despawn_uuids(), IsEmpty());
  EXPECT_EQ(entities().Count(), 8u);
}

TEST_F(SyncEntitiesTest, OneCallHandsOutAtMostAHundred) {
  RegisterHare();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(AddLoadedPatch(i, 8));
  const v1::SyncEntitiesResponse first = CallSync(Sync(10));
  ASSERT_THAT(first.spawn_entities(), SizeIs(100));
  EXPECT_EQ(entities().Count(), 100u);
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: spawn=100, despawn=0 (loaded regions=3)"));

  // Patches are visited in id order: twelve full, the thirteenth cut at 4,
  // the last seven not asked. A second sync before any confirmation fills
  // those seven and touches nothing else: the stored, unconfirmed creatures
  // count once and the four dropped ones are still pending.
  std::set<std::string> firstPatches;
  for (const v1::EcoEntityData& view : first.spawn_entities()) {
    firstPatches.insert(
        bridge_.components().patchStore().GetByChunk(static_cast<int32_t>(view.x() / 32), 0)->ID);
  }
  EXPECT_EQ(firstPatches, std::set<std::string>(ids.begin(), ids.begin() + 13));

  const v1::SyncEntitiesResponse second = CallSync(Sync(11));
  EXPECT_THAT(second.spawn_entities(), SizeIs(56));
  EXPECT_THAT(second.despawn_uuids(), IsEmpty());
  for (const v1::EcoEntityData& view : second.spawn_entities()) {
    EXPECT_GE(view.x(), 13 * 32) << view.uuid();
  }
}

// Newborns of a loaded patch share its 8 spawns of a call, ahead of the
// creatures its decision orders; those beyond wait for the next sync.
TEST_F(SyncEntitiesTest, NewbornsShareThePatchLimitAndWaitBeyondIt) {
  struct Case {
    const char* name;
    double population;
    int newborns;
    std::vector<size_t> newbornsPerSync;
    std::vector<size_t> spawnsPerSync;
  };
  const Case kCases[] = {
      {"three newborns and nine more wanted", 12, 3, {3, 0}, {8, 0}},
      {"ten newborns, none more wanted", 10, 10, {8, 2, 0}, {8, 2, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestBridge bridge;
    simulation::Engine& engine = bridge.components().engine();
    simulation::SpeciesParams hare;
    hare.SpeciesID = kHare;
    engine.RegisterSpecies(hare, {{"game:hare", 1}}, "testmod");
    simulation::HabitatPatch patch;
    patch.Chunks = {{0, 0}};
    patch.Populations[kHare] = c.population;
    ASSERT_TRUE(bridge.components().patchStore().Add(std::move(patch)).ok());
    v1::ChunkLoadedResponse loaded;
    ASSERT_TRUE(bridge.ChunkLoaded(TestBridge::MakeChunkLoad(0, 0, false), &loaded).ok());
    std::set<std::string> newborns;
    for (int i = 0; i < c.newborns; ++i) {
      const std::string uuid = "young-" + std::to_string(i);
      bridge.components().entityStore().Add(Creature(uuid, 4 + i, 4));
      engine.LifecycleNotices().AddBirth(uuid, {0, 0});
      newborns.insert(uuid);
    }

    for (size_t call = 0; call < c.spawnsPerSync.size(); ++call) {
      SCOPED_TRACE(call);
      v1::SyncEntitiesResponse response;
      ASSERT_TRUE(bridge.SyncEntities(Sync(10 + call), &response).ok());
      EXPECT_THAT(response.spawn_entities(), SizeIs(c.spawnsPerSync[call]));
      size_t young = 0;
      for (const v1::EcoEntityData& view : response.spawn_entities()) {
        if (newborns.erase(view.uuid()) > 0) {
          ++young;
        } else {
          EXPECT_EQ(young, c.newbornsPerSync[call]) << "newborns come first";
        }
      }
      EXPECT_EQ(young, c.newbornsPerSync[call]);
    }
    EXPECT_THAT(newborns, IsEmpty());
  }
}

// A patch over its target despawns from what is present, newborns
// included; a newborn handed out in the same answer is never despawned in
// it, so the game is not told to spawn and remove one creature at once.
TEST_F(SyncEntitiesTest, NewbornsHandedOutAreNotDespawnedInTheSameAnswer) {
  RegisterHare();
  AddLoadedPatch(0, 1);
  simulation::Engine& engine = bridge_.components().engine();
  std::vector<std::string> young;
  for (int i = 0; i < 5; ++i) {
    young.push_back("young-" + std::to_string(i));
    entities().Add(Creature(young.back(), 4 + i, 4));
    engine.LifecycleNotices().AddBirth(young.back(), {0, 0});
  }

  const v1::SyncEntitiesResponse first = CallSync(Sync(10));
  std::set<std::string> spawned;
  for (const v1::EcoEntityData& view : first.spawn_entities()) spawned.insert(view.uuid());
  EXPECT_EQ(spawned, std::set<std::string>(young.begin(), young.end()));
  for (const std::string& uuid : first.despawn_uuids()) {
    EXPECT_FALSE(spawned.contains(uuid)) << uuid << " spawned and despawned in one answer";
  }
  for (const std::string& uuid : young) EXPECT_TRUE(entities().Get(uuid).has_value()) << uuid;

  // Once the game has them, the surplus goes as any other.
  const v1::SyncEntitiesResponse second = CallSync(Sync(11));
  EXPECT_THAT(second.spawn_entities(), IsEmpty());
  EXPECT_THAT(second.despawn_uuids(), SizeIs(4));
  EXPECT_EQ(entities().Count(), 1u);
}

// A patch's spawns may stand in a chunk it lists but another patch holds
// (and a group's followers may stray into a neighbour's chunk). The holder
// decides after it in the same call and counts them as present; were it
// over its target it would despawn them, and the game would be told to
// spawn and remove the same creatures at once. They are left for the next
// decision instead, and the holder's own surplus still goes.
TEST_F(SyncEntitiesTest, SpawnsHandedOutAreNotDespawnedByAnotherPatchInTheSameAnswer) {
  RegisterHare();
  simulation::PatchStore& patches = bridge_.components().patchStore();
  simulation::HabitatPatch lister;
  lister.Chunks = {{0, 0}, {1, 0}};
  lister.Populations[kHare] = 16;
  ASSERT_TRUE(patches.Add(std::move(lister)).ok());
  simulation::HabitatPatch holder;  // added last, so the chunk index gives it (1, 0)
  holder.Chunks = {{1, 0}};
  holder.Populations[kHare] = 0;
  ASSERT_TRUE(patches.Add(std::move(holder)).ok());
  for (int32_t chunkX : {0, 1}) {
    v1::ChunkLoadedResponse loaded;
    ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(chunkX, 0, false), &loaded).ok());
  }
  const std::set<std::string> residents = {"resident-1", "resident-2"};
  for (const std::string& uuid : residents) entities().Add(Creature(uuid, 40, 4));

  const v1::SyncEntitiesResponse response = CallSync(Sync(10));
  std::set<std::string> spawned;
  int inHolder = 0;
  for (const v1::EcoEntityData& view : response.spawn_entities()) {
    spawned.insert(view.uuid());
    if (view.x() >= 32) ++inHolder;
  }
  ASSERT_GT(inHolder, 0) << "no spawn stands in the holder's chunk; the case shows nothing";
  std::set<std::string> despawned(response.despawn_uuids().begin(), response.despawn_uuids().end());
  for (const std::string& uuid : despawned) {
    EXPECT_FALSE(spawned.contains(uuid)) << uuid << " spawned and despawned in one answer";
  }
  EXPECT_EQ(despawned, residents);
  for (const std::string& uuid : spawned) EXPECT_TRUE(entities().Get(uuid).has_value()) << uuid;
}

TEST_F(SyncEntitiesTest, SpawnsSurviveSyncsBeforeAndAfterConfirmation) {
  RegisterHare();
  AddLoadedPatch(0, 3);
  const v1::SyncEntitiesResponse first = CallSync(Sync(10));
  ASSERT_THAT(first.spawn_entities(), SizeIs(3));

  const v1::SyncEntitiesResponse beforeConfirmation = CallSync(Sync(11));
  EXPECT_THAT(beforeConfirmation.spawn_entities(), IsEmpty());
  EXPECT_THAT(beforeConfirmation.despawn_uuids(), IsEmpty());

  for (const v1::EcoEntityData& view : first.spawn_entities()) {
    bridge_.components().engine().ConfirmSpawn(view.uuid());
  }
  const v1::SyncEntitiesResponse afterConfirmation = CallSync(Sync(12));
  EXPECT_THAT(afterConfirmation.spawn_entities(), IsEmpty());
  EXPECT_THAT(afterConfirmation.despawn_uuids(), IsEmpty());
  EXPECT_EQ(entities().Count(), 3u);
  EXPECT_EQ(bridge_.logs().CountContaining("SyncEntities: spawn="), 1);
}

TEST_F(SyncEntitiesTest, SurplusIsDespawnedAndRemoved) {
  RegisterHare();
  AddLoadedPatch(0, 1);
  for (const char* uuid : {"h1", "h2", "h3", "h4", "h5"}) entities().Add(Creature(uuid, 4, 4));
  entities().Add(Creature("elsewhere", 100, 4));  // Chunk 3: no patch.

  const v1::SyncEntitiesResponse response = CallSync(Sync(10));
  EXPECT_THAT(response.spawn_entities(), IsEmpty());
  EXPECT_THAT(response.despawn_uuids(), ElementsAre("h5", "h4", "h3", "h2"));
  EXPECT_EQ(entities().Count(), 2u);
  EXPECT_TRUE(entities().Get("h1").has_value());
  EXPECT_TRUE(entities().Get("elsewhere").has_value());
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: spawn=0, despawn=4 (loaded regions=1)"));
}

TEST_F(SyncEntitiesTest, PatchesMostlyUnloadedDecideNothing) {
  RegisterHare();
  simulation::HabitatPatch patch;
  for (int i = 0; i < 20; ++i) patch.Chunks.push_back({i, 5});
  patch.Populations[kHare] = 40;
  ASSERT_TRUE(bridge_.components().patchStore().Add(std::move(patch)).ok());
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(0, 5, false), &loaded).ok());

  EXPECT_THAT(CallSync(Sync(10)).spawn_entities(), IsEmpty());  // 1 of 20 loaded.
  ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(1, 5, false), &loaded).ok());
  EXPECT_THAT(CallSync(Sync(11)).spawn_entities(), SizeIs(4));  // 2 of 20: target 4.
}

// ---- Concurrency ------------------------------------------------------------------

// The service called directly from several threads (no gRPC threads, so that
// the thread sanitizer sees only the server's own code), its engine knowing
// the hare.
struct DirectService {
  static app::Flags NoWeb() {
    app::Flags flags;
    flags.noWeb = true;
    return flags;
  }

  DirectService()
      : components(NoWeb(), logger, simulation::EngineOptions{.spawnSeed = 5, .breedingSeed = 6}),
        service(components.CreateService()) {
    simulation::SpeciesParams hare;
    hare.SpeciesID = kHare;
    components.engine().RegisterSpecies(hare, {{"game:hare", 1}}, "testmod");
  }

  util::Logger logger{[](std::string_view) {}};
  app::Components components;
  bridge::FernmarchService& service;
};

TEST(SyncEntitiesConcurrencyTest, ConcurrentSyncsHandOutEachCreatureOnce) {
  DirectService direct;
  app::Components& components = direct.components;
  bridge::FernmarchService& service = direct.service;
  constexpr int kPatches = 10;
  constexpr int kPopulation = 8;
  for (int i = 0; i < kPatches; ++i) {
    simulation::HabitatPatch patch;
    patch.Chunks = {{i, 0}};
    patch.Populations[kHare] = kPopulation;
    ASSERT_TRUE(components.patchStore().Add(std::move(patch)).ok());
    v1::ChunkLoadedRequest load = TestBridge::MakeChunkLoad(i, 0, false);
    v1::ChunkLoadedResponse loaded;
    ASSERT_TRUE(service.ChunkLoaded(nullptr, &load, &loaded).ok());
  }

  // Six bridges sync at once while a heartbeat ticks; between them they get
  // every patch's population exactly once and despawn nothing.
  std::mutex mu;
  std::vector<std::string> spawned;
  int despawned = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        v1::SyncEntitiesRequest request = Sync(10 + round);
        *request.add_entities() = State("testmod:hare-" + std::to_string(t), 1, 2, 3);
        v1::SyncEntitiesResponse response;
        EXPECT_TRUE(service.SyncEntities(nullptr, &request, &response).ok());
        std::lock_guard lock(mu);
        for (const v1::EcoEntityData& e : response.spawn_entities()) spawned.push_back(e.uuid());
        despawned += response.despawn_uuids_size();
      }
    });
  }
  std::thread heartbeat([&] {
    const v1::HeartbeatRequest request = TestBridge::MakeHeartbeat(10);
    while (!stop.load()) {
      v1::HeartbeatResponse response;
      EXPECT_TRUE(service.Heartbeat(nullptr, &request, &response).ok());
    }
  });
  for (std::thread& thread : threads) thread.join();
  stop.store(true);
  heartbeat.join();

  EXPECT_THAT(spawned, SizeIs(kPatches * kPopulation));
  EXPECT_EQ(std::set<std::string>(spawned.begin(), spawned.end()).size(), spawned.size());
  EXPECT_EQ(despawned, 0);
  EXPECT_EQ(components.entityStore().Count(), spawned.size());
}

// Syncs while the game loads and unloads chunks: each sync walks a count of
// the loaded chunks by patch, which the next sync after a change replaces, so
// a sync must keep the count it walks alive.
TEST(SyncEntitiesConcurrencyTest, SyncsWhileChunksComeAndGoWalkACountOfTheirOwn) {
  DirectService direct;
  app::Components& components = direct.components;
  bridge::FernmarchService& service = direct.service;
  constexpr int kPatches = 40;
  for (int i = 0; i < kPatches; ++i) {
    simulation::HabitatPatch patch;
    patch.Chunks = {{i, 0}, {i, 1}};
    patch.Populations[kHare] = 2;
    ASSERT_TRUE(components.patchStore().Add(std::move(patch)).ok());
    v1::ChunkLoadedRequest load = TestBridge::MakeChunkLoad(i, 0, false);
    v1::ChunkLoadedResponse loaded;
    ASSERT_TRUE(service.ChunkLoaded(nullptr, &load, &loaded).ok());
  }

  std::atomic<bool> stop{false};
  std::thread chunks([&] {
    for (int round = 0; !stop.load(); ++round) {
      v1::ChunkLoadedRequest load = TestBridge::MakeChunkLoad(round % kPatches, 1, false);
      v1::ChunkLoadedResponse loaded;
      EXPECT_TRUE(service.ChunkLoaded(nullptr, &load, &loaded).ok());
      v1::ChunkUnloadedRequest unload;
      unload.set_chunk_x(round % kPatches);
      unload.set_chunk_z(1);
      v1::ChunkUnloadedResponse unloaded;
      EXPECT_TRUE(service.ChunkUnloaded(nullptr, &unload, &unloaded).ok());
    }
  });
  std::mutex mu;
  std::vector<std::string> spawned;
  std::vector<std::thread> syncs;
  for (int t = 0; t < 3; ++t) {
    syncs.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        v1::SyncEntitiesRequest request = Sync(10 + round);
        v1::SyncEntitiesResponse response;
        EXPECT_TRUE(service.SyncEntities(nullptr, &request, &response).ok());
        std::lock_guard lock(mu);
        for (const v1::EcoEntityData& e : response.spawn_entities()) spawned.push_back(e.uuid());
      }
    });
  }
  for (std::thread& thread : syncs) thread.join();
  stop.store(true);
  chunks.join();

  // Every creature was handed out once.
  EXPECT_EQ(std::set<std::string>(spawned.begin(), spawned.end()).size(), spawned.size());
}

}  // namespace
}  // namespace fernmarch
