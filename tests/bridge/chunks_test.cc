// ChunkLoaded, ChunkUnloaded, ExportTerrain, QueryTerrain and LoadedChunks
// through a real gRPC client.

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "testing/test_bridge.h"
#include "world/chunk_nav_node.h"
#include "world/region_store.h"
#include "world/terrain_store.h"

namespace fernmarch {
namespace {

using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestBridge;
using ::testing::UnorderedElementsAre;

using ChunkPos = std::pair<int32_t, int32_t>;

// Used as chunk coordinates and as heights, to exercise the edges of int32 in region division,
// 16-bit packing and log text.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A creature standing in chunk (chunkX, chunkZ).
store::EcoEntity CreatureIn(const std::string& uuid, int32_t chunkX, int32_t chunkZ) {
  store::EcoEntity entity;
  entity.UUID = uuid;
  entity.SpeciesID = "testmod:hare";
  entity.OwnerModID = "testmod";
  // A chunk is 32 blocks wide, and the offsets 5 and 7 lie inside it for negative chunks too:
  // chunk (2, 3) gives X 69 and Z 103, and chunkX -1 gives X -27, which floors back to chunk -1.
  // The factor 32.0 makes the product a double, so extreme chunk numbers cannot overflow int32.
  entity.X = chunkX * 32.0 + 5;
  entity.Y = 72;
  entity.Z = chunkZ * 32.0 + 7;
  entity.SimState = "idle";
  entity.Health = 8;
  entity.Tags = std::vector<std::string>{"wild"};
  entity.VsCode = "game:hare";
  return entity;
}

// Keeps the response's order and any duplicates, so a creature handed out twice would fail the
// callers' matchers. The callers compare without regard to order.
std::vector<std::string> SpawnUUIDs(const v1::ChunkLoadedResponse& response) {
  std::vector<std::string> uuids;
  for (const v1::EcoEntityData& entity : response.entities_to_spawn()) {
    uuids.push_back(entity.uuid());
  }
  return uuids;
}

// Leaves the addon data and the AI task unset. A test that needs them sets them on the returned
// message, as unset addon data has its own meaning on unload: the stored value is kept.
v1::VsEntityState State(const std::string& uuid, double x, double y, double z, float health,
                        float saturation) {
  v1::VsEntityState state;
  state.set_uuid(uuid);
  state.set_x(x);
  state.set_y(y);
  state.set_z(z);
  state.set_health(health);
  state.set_saturation(saturation);
  return state;
}

// ---- ChunkLoaded -----------------------------------------------------------------

TEST(ChunkLoadedTest, JoinsTheLoadedSetAndCreatesTheRegion) {
  struct Case {
    int32_t chunkX, chunkZ;
    int regionX, regionZ;
  };
  // Regions are 8 chunks wide and the division rounds down, not toward zero: chunk -9 belongs to
  // region -2, while -9 / 8 in C++ gives -1. The last row can use plain division because kMin is a
  // multiple of 8 and kMax is positive, so both ways of rounding agree there.
  const Case kCases[] = {
      {0, 0, 0, 0},
      {7, 8, 0, 1},
      {-1, -9, -1, -2},
      {-8, -1, -1, -1},
      {kMin, kMax, kMin / 8, kMax / 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.chunkX << "," << c.chunkZ);
    // A new bridge for each case is what lets the test expect exactly one region and one loaded
    // chunk.
    TestBridge bridge;
    v1::ChunkLoadedResponse response;
    ASSERT_TRUE(
        bridge.ChunkLoaded(TestBridge::MakeChunkLoad(c.chunkX, c.chunkZ, false), &response).ok());
    EXPECT_NE(bridge.components().regionStore().Get(c.regionX, c.regionZ), nullptr);
    EXPECT_EQ(bridge.components().regionStore().Count(), 1);
    EXPECT_THAT(bridge.components().service().loadedChunks().Snapshot(),
                ElementsAre(ChunkPos{c.chunkX, c.chunkZ}));
    // The request carried no terrain, so loading must not leave an empty terrain entry behind.
    EXPECT_EQ(bridge.components().terrainStore().Count(), 0);
  }
}

// A bridge whose entity store holds three creatures in chunk (2, 3) and one
// in the chunk next to it.
class ChunkLoadedEntitiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // hare-c has a home so that the spawn data is also compared for a creature with an optional
    // sub-record. hare-elsewhere must stay out of every list and count for chunk (2, 3).
    store::EcoEntity withHome = CreatureIn("hare-c", 2, 3);
    withHome.Home.emplace();
    withHome.Home->X = 70;
    withHome.Home->State = "active";
    // The loop variable is a copy, since the elements of an initializer list are const. Moving
    // from it is therefore possible and does not touch the list.
    for (store::EcoEntity entity : {CreatureIn("hare-a", 2, 3), CreatureIn("hare-b", 2, 3),
                                    withHome, CreatureIn("hare-elsewhere", 3, 3)}) {
      bridge_.components().entityStore().Add(std::move(entity));
    }
  }

  // GoogleTest builds a new fixture for each test, so entities, loaded chunks and log lines do not
  // carry over from one test to the next.
  TestBridge bridge_;
};

TEST_F(ChunkLoadedEntitiesTest, SplitsStoredCreaturesIntoRecognisedAndToSpawn) {
  // The game has hare-a (twice), one entity without uuid and one the store
  // does not know.
  v1::ChunkLoadedResponse response;
  ASSERT_TRUE(
      bridge_
          .ChunkLoaded(TestBridge::MakeChunkLoad(2, 3, false, {"hare-a", "", "stranger", "hare-a"}),
                       &response)
          .ok());

  // hare-a is listed once although the game sent it twice, and the empty and unknown uuids are not
  // listed at all.
  EXPECT_THAT(response.recognized_uuids(), ElementsAre("hare-a"));
  EXPECT_THAT(SpawnUUIDs(response), UnorderedElementsAre("hare-b", "hare-c"));
  EXPECT_EQ(response.resource_zones_size(), 0);
  for (const v1::EcoEntityData& entity : response.entities_to_spawn()) {
    const auto stored = bridge_.components().entityStore().Get(entity.uuid());
    ASSERT_TRUE(stored.has_value());
    // The expected message comes from entityToProto itself, so this proves that the handler sends
    // the stored entity through that conversion unchanged. Whether the conversion maps each field
    // correctly is checked in the tests of entityToProto.
    EXPECT_TRUE(MessageDifferencer::Equals(entity, bridge::entityToProto(*stored)))
        << entity.DebugString();
  }
  // Nothing is added for the stranger and nothing stored is changed.
  EXPECT_EQ(bridge_.components().entityStore().Count(), 4u);
  EXPECT_EQ(*bridge_.components().entityStore().Get("hare-b"), CreatureIn("hare-b", 2, 3));
  // Of the four uuids sent, existing counts the two distinct non-empty ones, hare-a and stranger.
  // The three stored creatures split into one recognized and two to spawn.
  EXPECT_THAT(bridge_.logs().Lines(),
              ElementsAre("ChunkLoaded(2,3): store=3, existing=2, spawn=2, recognized=1, "
                          "terrain=false"));
}

TEST_F(ChunkLoadedEntitiesTest, LoadingTwiceKeepsOneMemberAndHandsOutAgain) {
  v1::ChunkLoadedResponse first, second;
  ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(2, 3, true, {"hare-a"}), &first).ok());
  // The same request again must give the same answer: the service does not remember that hare-b
  // and hare-c were already handed out, so a game that still lacks them gets them again.
  ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(2, 3, true, {"hare-a"}), &second).ok());

  EXPECT_THAT(bridge_.components().service().loadedChunks().Snapshot(),
              ElementsAre(ChunkPos{2, 3}));
  EXPECT_THAT(SpawnUUIDs(first), UnorderedElementsAre("hare-b", "hare-c"));
  EXPECT_THAT(SpawnUUIDs(second), UnorderedElementsAre("hare-b", "hare-c"));
  EXPECT_EQ(bridge_.components().regionStore().Count(), 1);
  // Both loads log an identical line; the second is not silenced because the chunk is already in
  // the set.
  EXPECT_EQ(bridge_.logs().CountContaining(
                "ChunkLoaded(2,3): store=3, existing=1, spawn=2, recognized=1, terrain=true"),
            2);
}

TEST(ChunkLoadedTest, EmptyChunkWithTerrainLogsAndStores) {
  TestBridge bridge;
  v1::ChunkLoadedResponse response;
  ASSERT_TRUE(bridge.ChunkLoaded(TestBridge::MakeChunkLoad(-4, 11, true), &response).ok());
  EXPECT_EQ(response.entities_to_spawn_size(), 0);
  EXPECT_EQ(response.recognized_uuids_size(), 0);
  EXPECT_NE(bridge.components().terrainStore().Get(-4, 11), nullptr);
  EXPECT_THAT(bridge.logs().Lines(),
              ElementsAre("ChunkLoaded(-4,11): store=0, existing=0, spawn=0, recognized=0, "
                          "terrain=true"));
}

// ---- Terrain conversion ------------------------------------------------------------

TEST(TerrainTest, HeightsArePackedBigEndianAndReadBackUnsigned) {
  struct Case {
    int32_t height;
    uint8_t high, low;
    int32_t queried;
  };
  // A height is cut to its low 16 bits, stored high byte first and read back as unsigned. For
  // example 70000 - 65536 = 4464 = 17 * 256 + 112, so the bytes are 17 and 112 and the query
  // returns 4464. -1 has all low bits set and returns 65535; the low 16 bits of kMin are zero, so
  // it returns 0.
  const Case kCases[] = {
      {300, 1, 44, 300},      {64, 0, 64, 64},       {0, 0, 0, 0},    {65535, 255, 255, 65535},
      {70000, 17, 112, 4464}, {-1, 255, 255, 65535}, {kMin, 0, 0, 0}, {kMax, 255, 255, 65535},
  };
  TestBridge bridge;
  v1::ChunkLoadedRequest request = TestBridge::MakeChunkLoad(0, 0, true);
  // Drops the heights that came with the helper's terrain, so that the stored bytes consist of the
  // case rows alone, two bytes for each row.
  request.mutable_terrain()->clear_rain_height_map();
  std::string expectedBytes;
  std::vector<int32_t> expectedHeights;
  for (const Case& c : kCases) {
    request.mutable_terrain()->add_rain_height_map(c.height);
    expectedBytes.push_back(static_cast<char>(c.high));
    expectedBytes.push_back(static_cast<char>(c.low));
    expectedHeights.push_back(c.queried);
  }
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge.ChunkLoaded(request, &loaded).ok());

  const world::ChunkNavNodePtr node = bridge.components().terrainStore().Get(0, 0);
  ASSERT_NE(node, nullptr);
  // Checking the stored bytes as well as the query matters: if packing and unpacking both used the
  // wrong byte order, the query alone would still look right.
  EXPECT_EQ(node->RainHeightMap, expectedBytes);

  v1::QueryTerrainRequest query;
  v1::QueryTerrainResponse answer;
  // The coordinates are left unset and read as 0, which is the chunk loaded above.
  ASSERT_TRUE(bridge.QueryTerrain(query, &answer).ok());
  ASSERT_TRUE(answer.exists());
  EXPECT_THAT(answer.terrain().rain_height_map(), ::testing::ElementsAreArray(expectedHeights));
}

TEST(TerrainTest, QueryReturnsWhatWasStored) {
  TestBridge bridge;
  v1::ChunkTerrainData terrain = TestBridge::MakeTerrain();
  terrain.set_has_water(true);
  // Annotation values are bytes: invalid UTF-8 and NULs must survive.
  const std::string raw("\xff\xfe\x00\xc3(", 5);
  (*terrain.mutable_annotations())["ore"] = raw;
  (*terrain.mutable_annotations())["name"] = "pond";
  v1::ExportTerrainRequest request;
  request.set_chunk_x(5);
  request.set_chunk_z(-6);
  *request.mutable_terrain() = terrain;
  v1::ExportTerrainResponse exported;
  ASSERT_TRUE(bridge.ExportTerrain(request, &exported).ok());
  EXPECT_TRUE(exported.accepted());

  const world::ChunkNavNodePtr node = bridge.components().terrainStore().Get(5, -6);
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->Annotations.has_value());
  // The explicit length of 5 in raw keeps the NUL inside the value, so this comparison would
  // notice a copy that stopped at the NUL.
  EXPECT_EQ(node->Annotations->at("ore"), raw);

  v1::QueryTerrainRequest query;
  query.set_chunk_x(5);
  query.set_chunk_z(-6);
  v1::QueryTerrainResponse answer;
  ASSERT_TRUE(bridge.QueryTerrain(query, &answer).ok());
  EXPECT_TRUE(answer.exists());
  // Compares the whole message, annotations and water flag included. This only works while the
  // heights from MakeTerrain lie in 0 to 65535, since others would come back reduced to 16 bits.
  EXPECT_TRUE(MessageDifferencer::Equals(answer.terrain(), terrain))
      << answer.terrain().DebugString();
  // Chunk (5, -6) is the only one stored, so it has no neighbour to connect to.
  EXPECT_EQ(answer.connections_size(), 0);
}

TEST(TerrainTest, NoAnnotationsAndNoHeightsStayAbsent) {
  TestBridge bridge;
  v1::ChunkLoadedRequest request = TestBridge::MakeChunkLoad(1, 1, true);
  request.mutable_terrain()->clear_rain_height_map();
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge.ChunkLoaded(request, &loaded).ok());

  const world::ChunkNavNodePtr node = bridge.components().terrainStore().Get(1, 1);
  ASSERT_NE(node, nullptr);
  // With no annotations sent, the stored optional stays unset and does not become an empty map.
  // The query cannot show that difference, because a protobuf map is empty either way, so the node
  // is checked directly.
  EXPECT_FALSE(node->Annotations.has_value());
  EXPECT_EQ(node->RainHeightMap, "");
  v1::QueryTerrainRequest query;
  query.set_chunk_x(1);
  query.set_chunk_z(1);
  v1::QueryTerrainResponse answer;
  ASSERT_TRUE(bridge.QueryTerrain(query, &answer).ok());
  EXPECT_TRUE(answer.terrain().annotations().empty());
  EXPECT_EQ(answer.terrain().rain_height_map_size(), 0);
}

TEST(TerrainTest, HundredThousandHeightsRoundTrip) {
  TestBridge bridge;
  v1::ChunkLoadedRequest request = TestBridge::MakeChunkLoad(0, 0, true);
  request.mutable_terrain()->clear_rain_height_map();
  for (int i = 0; i < 100000; ++i) request.mutable_terrain()->add_rain_height_map(i);
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge.ChunkLoaded(request, &loaded).ok());
  // Two bytes for each of the 100000 heights.
  EXPECT_EQ(bridge.components().terrainStore().Get(0, 0)->RainHeightMap.size(), 200000u);

  v1::QueryTerrainResponse answer;
  ASSERT_TRUE(bridge.QueryTerrain(v1::QueryTerrainRequest(), &answer).ok());
  ASSERT_EQ(answer.terrain().rain_height_map_size(), 100000);
  // Index and sent height are equal here, which makes the wrap easy to see: 65535 is the last
  // value that fits, 65536 becomes 0 and 99999 becomes 34463.
  EXPECT_EQ(answer.terrain().rain_height_map(65535), 65535);
  EXPECT_EQ(answer.terrain().rain_height_map(65536), 0);
  EXPECT_EQ(answer.terrain().rain_height_map(99999), 99999 - 65536);
}

TEST(TerrainTest, QueryUnknownChunk) {
  TestBridge bridge;
  v1::QueryTerrainRequest query;
  query.set_chunk_x(kMax);
  query.set_chunk_z(kMin);
  v1::QueryTerrainResponse answer;
  // An unknown chunk is a normal answer with exists false, not an error status, so a caller has to
  // check exists before using the terrain.
  ASSERT_TRUE(bridge.QueryTerrain(query, &answer).ok());
  EXPECT_FALSE(answer.exists());
  EXPECT_FALSE(answer.has_terrain());
  EXPECT_EQ(answer.connections_size(), 0);
}

TEST(TerrainTest, QueryListsConnectionsInSlotOrder) {
  TestBridge bridge;
  // West (-1, 0) and north (0, -1) of chunk (0, 0); rough ground in the west.
  for (ChunkPos pos : {ChunkPos{-1, 0}, ChunkPos{0, -1}, ChunkPos{0, 0}}) {
    v1::ExportTerrainRequest request;
    request.set_chunk_x(pos.first);
    request.set_chunk_z(pos.second);
    *request.mutable_terrain() = TestBridge::MakeTerrain();
    // Must come after the terrain is assigned, because the assignment would overwrite the
    // variance.
    if (pos.first == -1) request.mutable_terrain()->set_height_variance(20);
    v1::ExportTerrainResponse response;
    ASSERT_TRUE(bridge.ExportTerrain(request, &response).ok());
  }
  v1::QueryTerrainResponse answer;
  ASSERT_TRUE(bridge.QueryTerrain(v1::QueryTerrainRequest(), &answer).ok());
  ASSERT_EQ(answer.connections_size(), 2);
  // North is listed before west although west was exported first, so the order comes from the
  // slots and not from the order of arrival.
  EXPECT_EQ(answer.connections(0).to_chunk_x(), 0);
  EXPECT_EQ(answer.connections(0).to_chunk_z(), -1);
  EXPECT_FLOAT_EQ(answer.connections(0).cost(), 1.0f);
  EXPECT_EQ(answer.connections(1).to_chunk_x(), -1);
  EXPECT_EQ(answer.connections(1).to_chunk_z(), 0);
  // The rough ground in the west raises the cost from 1 to 1 / 0.85, about 1.176. The division is
  // done in double and then narrowed, as the message field is a float.
  EXPECT_FLOAT_EQ(answer.connections(1).cost(), static_cast<float>(1 / 0.85));
}

TEST(TerrainTest, ExportTerrainTouchesNeitherLoadedChunksNorRegions) {
  TestBridge bridge;
  v1::ExportTerrainRequest request;
  request.set_chunk_x(4);
  request.set_chunk_z(5);
  v1::ExportTerrainResponse response;

  // Without terrain: accepted, nothing stored, nothing logged.
  ASSERT_TRUE(bridge.ExportTerrain(request, &response).ok());
  EXPECT_TRUE(response.accepted());
  EXPECT_EQ(bridge.components().terrainStore().Count(), 0);
  EXPECT_THAT(bridge.logs().Lines(), IsEmpty());

  *request.mutable_terrain() = TestBridge::MakeTerrain();
  ASSERT_TRUE(bridge.ExportTerrain(request, &response).ok());
  EXPECT_TRUE(response.accepted());
  EXPECT_NE(bridge.components().terrainStore().Get(4, 5), nullptr);
  // Exporting terrain only fills the terrain store. Joining the loaded set and creating a region
  // belong to ChunkLoaded.
  EXPECT_THAT(bridge.components().service().loadedChunks().Snapshot(), IsEmpty());
  EXPECT_EQ(bridge.components().regionStore().Count(), 0);
  EXPECT_THAT(bridge.logs().Lines(), ElementsAre("ExportTerrain(4,5): stored terrain data"));
}

// ---- ChunkUnloaded -----------------------------------------------------------------

TEST(ChunkUnloadedTest, LeavesTheSetAndAppliesStates) {
  TestBridge bridge;
  store::EcoEntity hare = CreatureIn("hare-a", 2, 3);
  hare.AddonData = R"({"mood":"calm"})";
  bridge.components().entityStore().Add(hare);
  bridge.components().entityStore().Add(CreatureIn("hare-b", 2, 3));
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge.ChunkLoaded(TestBridge::MakeChunkLoad(2, 3, false), &loaded).ok());
  // A second loaded chunk shows that the unload removes just the chunk it names.
  ASSERT_TRUE(bridge.ChunkLoaded(TestBridge::MakeChunkLoad(9, 9, false), &loaded).ok());
  // Removes the two ChunkLoaded lines so that the exact log comparison at the end sees the unload
  // alone.
  bridge.logs().Clear();

  v1::ChunkUnloadedRequest request;
  request.set_chunk_x(2);
  request.set_chunk_z(3);
  // Moves hare-a into the next chunk; keeps its addon data (none sent).
  *request.add_entity_states() = State("hare-a", 100, 65, 101, 3.5f, 0.25f);
  v1::VsEntityState withData = State("hare-b", 70, 66, 110, 9, 1);
  withData.set_addon_data_json(R"({"mood":"wary"})");
  withData.set_current_ai_task("flee");
  *request.add_entity_states() = withData;
  *request.add_entity_states() = State("stranger", 1, 2, 3, 4, 5);
  v1::ChunkUnloadedResponse response;
  ASSERT_TRUE(bridge.ChunkUnloaded(request, &response).ok());

  EXPECT_TRUE(response.acknowledged());
  EXPECT_THAT(bridge.components().service().loadedChunks().Snapshot(), ElementsAre(ChunkPos{9, 9}));
  const store::EcoEntity a = *bridge.components().entityStore().Get("hare-a");
  // X 100 and Z 101 both floor to 3 when divided by 32, so hare-a has left chunk (2, 3) for (3,
  // 3). The update goes by uuid and is not limited to positions inside the unloaded chunk.
  EXPECT_EQ(a.X, 100);
  EXPECT_EQ(a.Y, 65);
  EXPECT_EQ(a.Z, 101);
  // 3.5 and 0.25 are exact in binary, so comparing floats with EXPECT_EQ is sound here.
  EXPECT_EQ(a.Health, 3.5f);
  EXPECT_EQ(a.Saturation, 0.25f);
  EXPECT_EQ(a.AddonData, R"({"mood":"calm"})");
  EXPECT_EQ(bridge.components().entityStore().Get("hare-b")->AddonData, R"({"mood":"wary"})");
  // A state for an unknown uuid is skipped and does not create an entity, yet the log line below
  // still counts it among the 3 received.
  EXPECT_FALSE(bridge.components().entityStore().Get("stranger").has_value());
  // Entities and regions of an unloaded chunk stay.
  EXPECT_EQ(bridge.components().entityStore().Count(), 2u);
  // Chunk (2, 3) created region (0, 0) and chunk (9, 9) created region (1, 1).
  EXPECT_EQ(bridge.components().regionStore().Count(), 2);
  EXPECT_THAT(bridge.logs().Lines(), ElementsAre("ChunkUnloaded(2,3): 3 entity states received"));
}

TEST(ChunkUnloadedTest, NeverLoadedChunkStillAppliesStates) {
  TestBridge bridge;
  bridge.components().entityStore().Add(CreatureIn("hare-a", 0, 0));
  v1::ChunkUnloadedRequest request;
  request.set_chunk_x(-7);
  request.set_chunk_z(kMax);
  *request.add_entity_states() = State("hare-a", -3, 60, -4, 2, 2);
  v1::ChunkUnloadedResponse response;
  ASSERT_TRUE(bridge.ChunkUnloaded(request, &response).ok());
  EXPECT_TRUE(response.acknowledged());
  // hare-a is updated although the request names a chunk that was never loaded and is nowhere near
  // the creature: neither the loaded set nor the chunk coordinates decide whether a state is
  // applied.
  EXPECT_EQ(bridge.components().entityStore().Get("hare-a")->X, -3);
  EXPECT_THAT(bridge.components().service().loadedChunks().Snapshot(), IsEmpty());
  EXPECT_TRUE(bridge.logs().Contains("ChunkUnloaded(-7,2147483647): 1 entity states received"));
}

TEST(ChunkUnloadedTest, NonFiniteStatesAreNotApplied) {
  struct Case {
    const char* name;
    v1::VsEntityState state;
  };
  // Each row spoils a single field and leaves the rest finite, so every one of the five checks has
  // to work by itself.
  const Case kCases[] = {
      {"x NaN", State("hare-a", kNaN, 60, 1, 5, 5)},
      {"y +Inf", State("hare-a", 1, kInf, 1, 5, 5)},
      {"z -Inf", State("hare-a", 1, 60, -kInf, 5, 5)},
      {"health NaN", State("hare-a", 1, 60, 1, std::numeric_limits<float>::quiet_NaN(), 5)},
      {"saturation Inf", State("hare-a", 1, 60, 1, 5, std::numeric_limits<float>::infinity())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestBridge bridge;
    // Taken before the call and compared whole afterwards. The finite values in a bad state differ
    // from it, such as health 5 against 8, so a partly applied state would be noticed.
    const store::EcoEntity before = CreatureIn("hare-a", 0, 0);
    bridge.components().entityStore().Add(before);
    bridge.components().entityStore().Add(CreatureIn("hare-b", 0, 0));
    v1::ChunkUnloadedRequest request;
    *request.add_entity_states() = c.state;
    *request.add_entity_states() = State("hare-b", 11, 61, 12, 6, 7);
    *request.add_entity_states() = c.state;
    v1::ChunkUnloadedResponse response;
    ASSERT_TRUE(bridge.ChunkUnloaded(request, &response).ok());

    EXPECT_TRUE(response.acknowledged());
    EXPECT_EQ(*bridge.components().entityStore().Get("hare-a"), before);
    // The valid state sits between two bad ones, so a bad entry must neither end the loop nor undo
    // the rest of the batch.
    EXPECT_EQ(bridge.components().entityStore().Get("hare-b")->X, 11);
    // Both bad entries share one warning that counts them and quotes the first uuid. The received
    // count stays at 3, as it includes the ignored states.
    EXPECT_THAT(bridge.logs().Lines(),
                ElementsAre("ChunkUnloaded(0,0): 3 entity states received",
                            "Warning: ChunkUnloaded: ignored 2 entity states with non-finite "
                            "position, health or saturation (first uuid \"hare-a\")"));
  }
}

// ---- Bad input -------------------------------------------------------------------------

TEST(ChunkBadInputTest, EmptyMessagesAnswerAsUsual) {
  TestBridge bridge;
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge.ChunkLoaded(v1::ChunkLoadedRequest(), &loaded).ok());
  v1::ChunkUnloadedResponse unloaded;
  ASSERT_TRUE(bridge.ChunkUnloaded(v1::ChunkUnloadedRequest(), &unloaded).ok());
  EXPECT_TRUE(unloaded.acknowledged());
  v1::ExportTerrainResponse exported;
  ASSERT_TRUE(bridge.ExportTerrain(v1::ExportTerrainRequest(), &exported).ok());
  EXPECT_TRUE(exported.accepted());
  v1::HeartbeatResponse beat;
  ASSERT_TRUE(bridge.Heartbeat(v1::HeartbeatRequest(), &beat).ok());
  // The empty ChunkLoaded request counts as chunk (0, 0) and created region (0, 0), which outlives
  // the unload that followed.
  EXPECT_EQ(beat.active_regions(), 1);
  // The export without terrain and the heartbeat add no lines of their own.
  EXPECT_THAT(bridge.logs().Lines(),
              ElementsAre("ChunkLoaded(0,0): store=0, existing=0, spawn=0, recognized=0, "
                          "terrain=false",
                          "ChunkUnloaded(0,0): 0 entity states received"));
}

TEST(ChunkBadInputTest, OversizedMessageFailsWithTheLibraryStatusAndServingGoesOn) {
  TestBridge bridge;
  // Each height of 1 << 20 needs at least three bytes on the wire, so two million of them take
  // 6,000,000 bytes or more against a limit of 4,194,304.
  v1::ChunkLoadedRequest request = TestBridge::MakeChunkLoad(0, 0, true);
  // Far beyond the 4 MiB default receive limit.
  for (int i = 0; i < 2'000'000; ++i) request.mutable_terrain()->add_rain_height_map(1 << 20);
  v1::ChunkLoadedResponse response;
  const grpc::Status status = bridge.ChunkLoaded(request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  // The library rejects the message before the handler runs, so neither the terrain store nor the
  // loaded set has changed.
  EXPECT_EQ(bridge.components().terrainStore().Count(), 0);
  EXPECT_THAT(bridge.components().service().loadedChunks().Snapshot(), IsEmpty());

  ASSERT_TRUE(bridge.ChunkLoaded(TestBridge::MakeChunkLoad(0, 0, true), &response).ok());
  EXPECT_EQ(bridge.components().terrainStore().Count(), 1);
}

// ---- Concurrency -------------------------------------------------------------------------

// The calls go straight to the service of components built without a gRPC
// server, on the test's own threads as the server's threads would make them:
// the system's gRPC library is not instrumented, and ThreadSanitizer must see
// every access of ours and no thread of its.
TEST(ChunksConcurrencyTest, ConcurrentLoadsUnloadsAndReads) {
  // Declared before the components, so it is destroyed after them and their logger stays usable
  // throughout.
  util::LogCapture logs;
  app::Components components(TestBridge::Flags(), logs.logger(), TestBridge::FixedSeeds());
  bridge::FernmarchService& service = components.CreateService();
  // One creature for each thread below. As a thread sends states only for its own creature, the
  // threads share the stores but never compete over one entity.
  for (int t = 0; t < 4; ++t) {
    components.entityStore().Add(CreatureIn("hare-" + std::to_string(t), t, 0));
  }
  constexpr int kThreads = 4;
  constexpr int kChunks = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The
    // service is captured by reference and shared by all of them.
    threads.emplace_back([&service, t] {
      for (int i = 0; i < kChunks; ++i) {
        grpc::ServerContext context;
        // Even values of i carry terrain, so each thread stores terrain for 10 of its 20 chunks.
        const v1::ChunkLoadedRequest load = TestBridge::MakeChunkLoad(t, i, i % 2 == 0);
        v1::ChunkLoadedResponse loaded;
        EXPECT_TRUE(service.ChunkLoaded(&context, &load, &loaded).ok());
        v1::QueryTerrainRequest query;
        query.set_chunk_x(t);
        query.set_chunk_z(i);
        v1::QueryTerrainResponse answer;
        EXPECT_TRUE(service.QueryTerrain(&context, &query, &answer).ok());
        (void)service.loadedChunks().Snapshot();
        if (i % 4 == 3) {
          // Unload the chunk loaded just before, with a state for this
          // thread's creature.
          v1::ChunkUnloadedRequest unload;
          unload.set_chunk_x(t);
          unload.set_chunk_z(i - 1);
          *unload.add_entity_states() =
              State("hare-" + std::to_string(t), t * 32.0 + 1, 60, i * 32.0 + 1, 5, 5);
          v1::ChunkUnloadedResponse unloaded;
          EXPECT_TRUE(service.ChunkUnloaded(&context, &unload, &unloaded).ok());
        }
      }
    });
  }
  // The counts below are only settled once every thread has ended, and the threads must not
  // outlive the service they refer to.
  for (std::thread& thread : threads) thread.join();

  std::vector<ChunkPos> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kChunks; ++i) {
      // At i = 3, 7, 11, 15 and 19 a thread unloads chunk i - 1, which leaves out 2, 6, 10, 14 and
      // 18. That makes 15 chunks for each thread and 60 in all. kChunks has to stay a multiple of
      // 4, or the last chunk with i % 4 == 2 could remain loaded.
      if (i % 4 != 2) expected.emplace_back(t, i);
    }
  }
  EXPECT_THAT(components.service().loadedChunks().Snapshot(),
              ::testing::UnorderedElementsAreArray(expected));
  // 4 * 20 / 2 = 40. The unloaded chunks had terrain too, and unloading does not remove it.
  EXPECT_EQ(components.terrainStore().Count(), kThreads * kChunks / 2);
  // The x values 0 to 3 all fall into region 0, and z 0 to 19 covers three regions.
  EXPECT_EQ(components.regionStore().Count(), 3);  // z regions 0, 1, 2.
}

}  // namespace
}  // namespace fernmarch
