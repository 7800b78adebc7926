// Lifecycle, breeding and homes through a real gRPC client: creatures the game
// registers age and die on the heartbeat's schedule, pairs bear young that
// the bridge can query, and a home the game reports becomes established.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/home_manager.h"
#include "simulation/patch_store.h"
#include "testing/test_bridge.h"
#include "util/random.h"

namespace fernmarch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestBridge;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr char kDeer[] = "testmod:deer";
// The test bridge seeds the breeding generator with 2.
constexpr uint64_t kBreedingSeed = 2;

// A deer species maturing in 10 days and living 100, bearing two fawns in
// any month after 5 days of gestation.
v1::SpeciesConfig Deer() {
  v1::SpeciesConfig species = TestBridge::MakeSpecies(kDeer, "game:deer");
  v1::LifecycleConfig* lifecycle = species.mutable_lifecycle();
  lifecycle->set_maturity_days(10);
  lifecycle->set_lifespan_days(100);
  lifecycle->set_gestation_days(5);
  lifecycle->set_litter_size_min(2);
  lifecycle->set_litter_size_max(2);
  lifecycle->set_juvenile_entity_code("game:fawn");
  return species;
}

// A bridge that has shaken hands with `species` and holds one patch, so that
// every heartbeat runs the simulation tick.
class LifecycleBridgeTest : public ::testing::Test {
 protected:
  void Start(v1::SpeciesConfig species) {
    v1::HandshakeResponse hello;
    ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-a", {species}), &hello).ok());
    simulation::HabitatPatch patch;
    patch.Chunks = {{0, 0}};
    ASSERT_TRUE(bridge_.components().patchStore().Add(patch).ok());
  }

  // The game spawned a test creature of `kDeer` at (10, 64, -4).
  void SpawnTest(const std::string& uuid) {
    const std::string data = R"({"uuid":")" + uuid + R"(","species_id":")" + kDeer +
                             R"(","vs_entity_code":"game:deer","x":10,"y":64,"z":-4})";
    v1::EntityEventResponse response;
    ASSERT_TRUE(
        bridge_
            .EntityEvent(TestBridge::MakeEntityEvent(uuid, "spawn-test", "", 900, data), &response)
            .ok());
  }

  void Beat(double worldTime) {
    v1::HeartbeatResponse response;
    ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(worldTime), &response).ok());
  }

  std::vector<v1::EcoEntityData> QueryDeer() {
    v1::QueryEntitiesRequest request;
    request.set_species_id(kDeer);
    v1::QueryEntitiesResponse response;
    EXPECT_TRUE(bridge_.QueryEntities(request, &response).ok());
    return {response.entities().begin(), response.entities().end()};
  }

  std::optional<v1::EcoEntityData> QueryOne(const std::string& uuid) {
    for (v1::EcoEntityData& entity : QueryDeer()) {
      if (entity.uuid() == uuid) return entity;
    }
    return std::nullopt;
  }

  v1::SyncEntitiesResponse Sync(double worldTime, const std::string& uuid,
                                const std::string& homeState, double homeX = 0, double homeY = 0,
                                double homeZ = 0) {
    v1::SyncEntitiesRequest request;
    request.set_world_time(worldTime);
    v1::VsEntityState* state = request.add_entities();
    state->set_uuid(uuid);
    state->set_x(10);
    state->set_y(64);
    state->set_z(-4);
    state->set_health(20);
    state->set_saturation(10);
    state->set_home_state(homeState);
    state->set_home_x(homeX);
    state->set_home_y(homeY);
    state->set_home_z(homeZ);
    v1::SyncEntitiesResponse response;
    EXPECT_TRUE(bridge_.SyncEntities(request, &response).ok());
    return response;
  }

  simulation::HomeManager& homes() { return bridge_.components().engine().HomeManager(); }

  TestBridge bridge_;
};

TEST_F(LifecycleBridgeTest, ATestSpawnAgesToElderAndDiesOnSchedule) {
  v1::SpeciesConfig deer = Deer();
  deer.mutable_lifecycle()->add_breeding_months(11);  // A lone deer anyway.
  Start(deer);
  SpawnTest("deer-1");

  // Unknown age: one day past maturity at the first tick.
  Beat(1000);
  std::optional<v1::EcoEntityData> seen = QueryOne("deer-1");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->birth_time(), 736);
  EXPECT_EQ(seen->age_stage(), "adult");

  const double born = 736;
  Beat(born + 80 * 24);
  EXPECT_EQ(QueryOne("deer-1")->age_stage(), "adult");
  Beat(born + 80.5 * 24);
  EXPECT_EQ(QueryOne("deer-1")->age_stage(), "elder");
  Beat(born + 100 * 24);
  EXPECT_TRUE(QueryOne("deer-1").has_value());
  EXPECT_FALSE(bridge_.logs().Contains("died of old age"));

  Beat(born + 100.5 * 24);
  EXPECT_FALSE(QueryOne("deer-1").has_value());
  EXPECT_TRUE(bridge_.logs().Contains(
      "Lifecycle: entity deer-1 (testmod:deer) died of old age at 100.5 days"));
}

TEST_F(LifecycleBridgeTest, APairOfAdultsBearsYoungThatQueriesReturn) {
  Start(Deer());
  SpawnTest("deer-1");
  SpawnTest("deer-2");

  // The first tick makes both adults, and they breed at once.
  Beat(1000);

  // Both parents stand at (10, 64, -4): the draws alone fix the young.
  util::Random replay(kBreedingSeed);
  std::vector<std::string> expectedUUIDs;
  std::vector<std::pair<double, double>> expectedXZ;
  for (int i = 0; i < 2; ++i) {
    expectedUUIDs.push_back("testmod:deer-juv-" + std::to_string(replay.Int63()));
    const double x = 10 + 6 * (replay.Float64() - 0.5);
    const double z = -4 + 6 * (replay.Float64() - 0.5);
    expectedXZ.emplace_back(x, z);
  }

  std::vector<std::string> young;
  std::string parent;
  for (const v1::EcoEntityData& entity : QueryDeer()) {
    if (entity.parent_uuid().empty()) continue;
    SCOPED_TRACE(entity.uuid());
    young.push_back(entity.uuid());
    if (parent.empty()) parent = entity.parent_uuid();
    EXPECT_EQ(entity.parent_uuid(), parent);
    EXPECT_EQ(entity.age_stage(), "juvenile");
    EXPECT_EQ(entity.vs_entity_code(), "game:fawn");
    EXPECT_EQ(entity.birth_time(), 1000);
    EXPECT_EQ(entity.owner_mod_id(), "testmod");
    EXPECT_EQ(entity.y(), 64);
    const size_t i = entity.uuid() == expectedUUIDs[0] ? 0 : 1;
    EXPECT_DOUBLE_EQ(entity.x(), expectedXZ[i].first);
    EXPECT_DOUBLE_EQ(entity.z(), expectedXZ[i].second);
  }
  EXPECT_THAT(young, UnorderedElementsAre(expectedUUIDs[0], expectedUUIDs[1]));
  EXPECT_THAT(parent, ::testing::AnyOf("deer-1", "deer-2"));
  EXPECT_TRUE(bridge_.logs().Contains("Breeding: testmod:deer produced 2 offspring near (10, -4)"));

  // The parent is carrying and its mate has nobody else: no more young for
  // now.
  Beat(1024);
  EXPECT_EQ(QueryDeer().size(), 4u);
}

// ---- Births and old-age deaths reach the game --------------------------------------

// The test creatures stand at (10, 64, -4), in chunk (0, -1).
constexpr int32_t kDeerChunkX = 0;
constexpr int32_t kDeerChunkZ = -1;

class LifecycleReachesTheGameTest : public LifecycleBridgeTest {
 protected:
  void LoadDeerChunk() {
    v1::ChunkLoadedResponse loaded;
    ASSERT_TRUE(
        bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(kDeerChunkX, kDeerChunkZ, false), &loaded)
            .ok());
  }

  v1::SyncEntitiesResponse PlainSync(double worldTime) {
    v1::SyncEntitiesRequest request;
    request.set_world_time(worldTime);
    v1::SyncEntitiesResponse response;
    EXPECT_TRUE(bridge_.SyncEntities(request, &response).ok());
    return response;
  }

  static std::vector<std::string> SpawnedUUIDs(const v1::SyncEntitiesResponse& response) {
    std::vector<std::string> uuids;
    for (const v1::EcoEntityData& entity : response.spawn_entities()) {
      uuids.push_back(entity.uuid());
    }
    return uuids;
  }

  std::vector<std::string> Young() {
    std::vector<std::string> uuids;
    for (const v1::EcoEntityData& entity : QueryDeer()) {
      if (!entity.parent_uuid().empty()) uuids.push_back(entity.uuid());
    }
    return uuids;
  }
};

TEST_F(LifecycleReachesTheGameTest, ANewbornInALoadedChunkIsSpawnedByTheNextSyncOnly) {
  Start(Deer());
  LoadDeerChunk();
  SpawnTest("deer-1");
  SpawnTest("deer-2");
  Beat(1000);  // Both become adults and breed.
  const std::vector<std::string> young = Young();
  ASSERT_EQ(young.size(), 2u);

  const v1::SyncEntitiesResponse next = PlainSync(1001);
  EXPECT_THAT(SpawnedUUIDs(next), UnorderedElementsAreArray(young));
  for (const v1::EcoEntityData& entity : next.spawn_entities()) {
    EXPECT_EQ(entity.age_stage(), "juvenile");
    EXPECT_EQ(entity.vs_entity_code(), "game:fawn");
  }
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: spawn=2, despawn=0"));

  const v1::SyncEntitiesResponse after = PlainSync(1002);
  EXPECT_THAT(after.spawn_entities(), IsEmpty());
  EXPECT_THAT(after.despawn_uuids(), IsEmpty());
}

TEST_F(LifecycleReachesTheGameTest, AnOldAgeDeathInALoadedChunkIsDespawnedOnce) {
  Start(Deer());
  LoadDeerChunk();
  SpawnTest("deer-1");
  Beat(1000);  // Backdated to one day past maturity: born at 736.
  EXPECT_THAT(PlainSync(1001).despawn_uuids(), IsEmpty());

  Beat(736 + 100 * 24 + 1);  // Past the lifespan of 100 days.
  ASSERT_FALSE(QueryOne("deer-1").has_value());
  const v1::SyncEntitiesResponse next = PlainSync(3200);
  EXPECT_THAT(next.despawn_uuids(), ElementsAre("deer-1"));
  EXPECT_TRUE(bridge_.logs().Contains("SyncEntities: spawn=0, despawn=1"));
  EXPECT_THAT(PlainSync(3201).despawn_uuids(), IsEmpty());
}

// Chunks that are not loaded behave as before: a newborn reaches the game
// when its chunk loads, and a creature that died is simply not there.
TEST_F(LifecycleReachesTheGameTest, BirthsAndDeathsInUnloadedChunksAreNotSynced) {
  Start(Deer());
  SpawnTest("deer-1");
  SpawnTest("deer-2");
  Beat(1000);
  const std::vector<std::string> young = Young();
  ASSERT_EQ(young.size(), 2u);
  EXPECT_THAT(PlainSync(1001).spawn_entities(), IsEmpty());

  // Loading the chunk hands out every stored creature in it, the young
  // among them; a later sync does not hand them out again.
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(
      bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(kDeerChunkX, kDeerChunkZ, false), &loaded)
          .ok());
  EXPECT_EQ(loaded.entities_to_spawn_size(), 4);
  EXPECT_THAT(PlainSync(1002).spawn_entities(), IsEmpty());

  v1::ChunkUnloadedRequest unload;
  unload.set_chunk_x(kDeerChunkX);
  unload.set_chunk_z(kDeerChunkZ);
  v1::ChunkUnloadedResponse unloaded;
  ASSERT_TRUE(bridge_.ChunkUnloaded(unload, &unloaded).ok());
  // The parents die of old age; the young, elders now, breed in turn.
  Beat(736 + 100 * 24 + 1);
  EXPECT_FALSE(QueryOne("deer-1").has_value());
  EXPECT_FALSE(QueryOne("deer-2").has_value());
  EXPECT_EQ(Young().size(), 4u);
  const v1::SyncEntitiesResponse after = PlainSync(3200);
  EXPECT_THAT(after.despawn_uuids(), IsEmpty());
  EXPECT_THAT(after.spawn_entities(), IsEmpty());
}

// A newborn loaded with its chunk before any sync is not handed out again.
TEST_F(LifecycleReachesTheGameTest, ANewbornHandedOutByChunkLoadedIsNotSyncedAgain) {
  Start(Deer());
  SpawnTest("deer-1");
  SpawnTest("deer-2");
  Beat(1000);
  LoadDeerChunk();
  EXPECT_THAT(PlainSync(1001).spawn_entities(), IsEmpty());
}

TEST_F(LifecycleBridgeTest, AnEstablishingReportBecomesActiveAfterTheEstablishmentDays) {
  v1::SpeciesConfig deer = Deer();
  deer.mutable_lifecycle()->add_breeding_months(11);
  v1::HomeConfig* home = deer.mutable_home();
  home->set_home_type("den");
  home->set_entrance_size("large");
  home->set_establishment_days(3);
  Start(deer);
  SpawnTest("deer-1");

  // The backdated adult starts looking at the first tick, and the next sync
  // tells the game so.
  Beat(1000);
  EXPECT_TRUE(
      bridge_.logs().Contains("Home: seeding den for backdated adult deer-1 (testmod:deer)"));
  const v1::SyncEntitiesResponse told = Sync(1001, "deer-1", "");
  ASSERT_EQ(told.updates_size(), 1);
  EXPECT_EQ(told.updates(0).home().state(), "seeking");
  EXPECT_EQ(told.updates(0).home().home_type(), "den");

  // The game found a spot.
  Sync(1010, "deer-1", "establishing", 50, 70, 60);
  std::optional<simulation::HomeRecord> record = homes().GetHome("deer-1");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->State, "establishing");
  EXPECT_EQ((std::vector<double>{record->X, record->Y, record->Z}),
            (std::vector<double>{50, 70, 60}));

  // Three days from the start of the search, not from the report.
  Beat(1071);
  EXPECT_EQ(homes().GetHome("deer-1")->State, "establishing");
  Beat(1072);
  record = homes().GetHome("deer-1");
  EXPECT_EQ(record->State, "active");
  EXPECT_EQ(record->EstablishedTime, 1000);
  EXPECT_EQ(record->EntranceSize, "large");
}

}  // namespace
}  // namespace fernmarch
