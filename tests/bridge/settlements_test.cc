// SyncSettlements through a real gRPC client: the settlement store replaced
// wholesale, the settlers each village lacks generated and stored, and the
// settlers in loaded chunks returned when any was generated.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/settler_data.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "store/settlement.h"
#include "store/settlement_store.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestBridge;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// One line of a village's composition: how many settlers of a role it wants. Tests also pass an
// empty role and a negative count, so neither is ruled out here.
struct Slot {
  std::string role;
  int count;
};

// A village centred in the middle of chunk (chunkX, chunkZ) with radius 1,
// so that every settler generated for it stands in that chunk.
v1::SettlementInfo Village(const std::string& id, int chunkX, int chunkZ,
                           std::vector<Slot> composition, int aliveCount = 0) {
  v1::SettlementInfo info;
  info.set_village_id(id);
  info.set_village_name("name of " + id);
  info.set_village_type("plains");
  info.set_biome("temperate");
  // Chunks are 32 blocks wide and the centre lies 16 in, so chunk 2 gives 80 and chunk -3 gives
  // -80. For -80 the chunk comes out as -3 only by rounding down; truncation would give -2.
  info.set_center_x(chunkX * 32 + 16);
  info.set_center_y(70);
  info.set_center_z(chunkZ * 32 + 16);
  info.set_village_radius(1);
  // 12.5 is exact in binary floating point, so the stored settlement can be compared with plain
  // equality.
  info.set_created_game_time(12.5);
  for (const Slot& slot : composition) {
    v1::NpcSlot* npc = info.add_npc_composition();
    npc->set_role(slot.role);
    npc->set_count(slot.count);
  }
  info.set_alive_count(aliveCount);
  return info;
}

class SettlementsTest : public ::testing::Test {
 protected:
  // The store the bridge itself works on, so tests can seed settlers and inspect results without
  // going through an RPC.
  store::EntityStore& entities() { return bridge_.components().entityStore(); }

  // A settler of `villageID` standing in the middle of chunk (chunkX,
  // chunkZ), with the given addon data.
  void AddSettler(const std::string& uuid, const std::string& villageID, int chunkX, int chunkZ,
                  const std::string& addonData) {
    store::EcoEntity settler;
    settler.UUID = uuid;
    settler.SpeciesID = "settlement:farmer";
    settler.X = chunkX * 32 + 16;
    settler.Y = 70;
    settler.Z = chunkZ * 32 + 16;
    settler.AddonData = addonData;
    // The village tag ties a settler to its village: SettlerUUIDs finds it by this tag, and the
    // villageId in the addon data plays no part in that lookup.
    settler.Tags = std::vector<std::string>{"settlement", villageID};
    entities().Add(settler);
  }
  void AddNamedSettler(const std::string& uuid, const std::string& villageID, int chunkX,
                       int chunkZ, const std::string& name) {
    AddSettler(uuid, villageID, chunkX, chunkZ,
               nlohmann::json{{"name", name}, {"role", "farmer"}, {"villageId", villageID}}.dump());
  }

  // A failed ASSERT here leaves only this helper, not the calling test, which would carry on with
  // the chunk not loaded.
  void LoadChunk(int chunkX, int chunkZ) {
    v1::ChunkLoadedResponse response;
    ASSERT_TRUE(
        bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(chunkX, chunkZ, false), &response).ok());
  }

  // Sends one sync and checks what must hold for each: the call succeeds and the accepted count
  // equals the number of settlements sent, duplicates included. The checks are EXPECTs because
  // ASSERT can't be used in a function that returns a value.
  v1::SyncSettlementsResponse Sync(const std::vector<v1::SettlementInfo>& villages) {
    v1::SyncSettlementsRequest request;
    for (const v1::SettlementInfo& village : villages) *request.add_settlements() = village;
    v1::SyncSettlementsResponse response;
    const grpc::Status status = bridge_.SyncSettlements(request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(response.accepted_count(), request.settlements_size());
    return response;
  }

  // The UUIDs come in whatever order the store yields them, so callers compare them unordered.
  std::vector<std::string> SettlerUUIDs(const std::string& villageID) {
    std::vector<std::string> uuids;
    for (const store::EcoEntity& settler : entities().GetByTag(villageID)) {
      uuids.push_back(settler.UUID);
    }
    return uuids;
  }

  // Keeps the order of the response, which lets a test check that settlers follow the order of the
  // villages in the request.
  static std::vector<std::string> Returned(const v1::SyncSettlementsResponse& response) {
    std::vector<std::string> uuids;
    for (const v1::EcoEntityData& entity : response.entities_to_spawn()) {
      uuids.push_back(entity.uuid());
    }
    return uuids;
  }

  // GoogleTest builds a new fixture for each test, so stores, loaded chunks and logs start afresh
  // every time.
  TestBridge bridge_;
};

TEST_F(SettlementsTest, TheSyncReplacesTheSettlementStore) {
  Sync({Village("v-1", 0, 0, {}), Village("v-2", 5, 5, {})});
  // Both entries share an id but differ in centre: 1 * 32 + 16 = 48 against 2 * 32 + 16 = 80. The
  // 80 expected below shows which one was kept, and the single entry shows that v-1 and v-2 are
  // gone.
  Sync({Village("v-3", 1, 1, {}), Village("v-3", 2, 2, {})});
  const std::vector<store::Settlement> settlements = bridge_.components().settlementStore().All();
  // Must stop the test on a mismatch, since the next line indexes the first element.
  ASSERT_EQ(settlements.size(), 1u);
  const store::Settlement& stored = settlements[0];
  // Of two with one id the later wins.
  EXPECT_EQ(stored,
            (store::Settlement{"v-3", "name of v-3", "plains", "temperate", 80, 70, 80, 1, 12.5}));
  // The log counts what was sent, 2, not the one settlement left after merging the duplicate ids.
  EXPECT_TRUE(bridge_.logs().Contains("SyncSettlements: received 2 settlements"));

  // An empty list is a real replacement that clears the store, not a request to leave it alone.
  Sync({});
  EXPECT_EQ(bridge_.components().settlementStore().Count(), 0u);
  EXPECT_TRUE(bridge_.logs().Contains("SyncSettlements: received 0 settlements"));
}

TEST_F(SettlementsTest, PresentCountTakesTheLargerOfSettlersFoundAndAliveCount) {
  struct Case {
    int aliveCount;
    int wantGenerated;
  };
  // The village wants 3 + 2 = 5 and two settlers are stored. With aliveCount 4 the present number
  // is max(2, 4) = 4, so 1 is made; with 0 or 1 it stays 2, so 3 are made; with 9 it exceeds 5 and
  // none are made.
  for (const Case c : {Case{4, 1}, Case{0, 3}, Case{1, 3}, Case{9, 0}}) {
    SCOPED_TRACE(c.aliveCount);
    // Each case needs its own bridge: settlers and log lines left by an earlier case would upset
    // the counts and the Contains checks.
    TestBridge bridge;
    for (const char* uuid : {"farmer-v-1-0", "farmer-v-1-1"}) {
      store::EcoEntity settler;
      settler.UUID = uuid;
      settler.AddonData = nlohmann::json{{"name", uuid}}.dump();
      settler.Tags = std::vector<std::string>{"settlement", "v-1"};
      bridge.components().entityStore().Add(settler);
    }
    v1::SyncSettlementsRequest request;
    *request.add_settlements() = Village("v-1", 0, 0, {{"farmer", 3}, {"guard", 2}}, c.aliveCount);
    v1::SyncSettlementsResponse response;
    ASSERT_TRUE(bridge.SyncSettlements(request, &response).ok());
    EXPECT_EQ(bridge.components().entityStore().GetByTag("v-1").size(), 2u + c.wantGenerated);
    // With nothing to make, the line must be absent altogether, not logged with a count of 0. The
    // same goes for the total below.
    EXPECT_EQ(bridge.logs().Contains("SyncSettlements: generated " +
                                     std::to_string(c.wantGenerated) + " settlers for village v-1"),
              c.wantGenerated > 0);
    EXPECT_EQ(bridge.logs().Contains("total settlers"), c.wantGenerated > 0);
    // No chunk is loaded: nothing is returned.
    EXPECT_EQ(response.entities_to_spawn_size(), 0);
  }
}

TEST_F(SettlementsTest, GeneratedSettlersAreStoredAsTheVillageDescribesThem) {
  // One index runs across all roles of the village: the farmers take 0 and 1, and the next role
  // continues at 2. An empty role falls back to "settler", in both the UUID and the species.
  Sync({Village("v-1", 2, -3, {{"farmer", 2}, {"", 1}})});
  EXPECT_THAT(SettlerUUIDs("v-1"),
              UnorderedElementsAre("farmer-v-1-0", "farmer-v-1-1", "settler-v-1-2"));
  const store::EcoEntity settler = *entities().Get("settler-v-1-2");
  EXPECT_EQ(settler.SpeciesID, "settlement:settler");
  EXPECT_EQ(settler.OwnerModID, "settlement");
  // Follows from the position: the centre is (80, -80), and radius 1 can't carry a settler out of
  // chunk (2, -3).
  EXPECT_EQ(settler.ChunkKey(), (std::pair<int32_t, int32_t>{2, -3}));
  EXPECT_EQ(settler.Y, 70);
  EXPECT_THAT(*settler.Tags, ElementsAre("settlement", "v-1"));
  EXPECT_TRUE(bridge_.logs().Contains("SyncSettlements: generated 3 settlers for village v-1"));
  EXPECT_TRUE(bridge_.logs().Contains("SyncSettlements: generated 3 total settlers"));
}

TEST_F(SettlementsTest, UsedNamesComeFromTheSettlersAddonData) {
  // Every given name is taken by a settler of the village, whatever the case
  // of its keys; the settler whose data does not parse counts for the
  // present number but lends no name, so the index starts at 100.
  int n = 0;
  for (const char* name :
       {"Aldric",   "Bran",    "Cael",    "Dain",    "Edric",   "Finn",    "Gareth", "Hale",
        "Ivan",     "Jasper",  "Keiran",  "Leif",    "Maren",   "Nolan",   "Oswin",  "Pierce",
        "Quinn",    "Rowan",   "Soren",   "Theron",  "Ulric",   "Voss",    "Wren",   "Yorick",
        "Zane",     "Alaric",  "Beckett", "Corwin",  "Dorian",  "Emeric",  "Farlan", "Gideon",
        "Heath",    "Idris",   "Jorin",   "Kellan",  "Lachlan", "Merrick", "Niall",  "Orin",
        "Peregrin", "Quillan", "Reylan",  "Stellan", "Torrin",  "Umber",   "Valen",  "Warrick",
        "Yvain",    "Zephyr"}) {
    // The upper-case key must still be read as the name, and the unknown "extra" array must not
    // make the data unreadable. These are 50 settlers, numbered 0 to 49.
    AddSettler("old-m-" + std::to_string(n++), "v-1", 0, 0,
               nlohmann::json{{"NAME", name}, {"extra", {1, 2}}}.dump());
  }
  for (const char* name :
       {"Anya",    "Brynn",  "Cara",   "Dalia",  "Elara",    "Freya",    "Gwen",
        "Halla",   "Iris",   "Jessa",  "Kira",   "Luna",     "Mira",     "Nessa",
        "Opal",    "Petra",  "Reva",   "Sage",   "Thea",     "Una",      "Vera",
        "Willa",   "Xara",   "Yara",   "Zara",   "Astrid",   "Brier",    "Cressida",
        "Desta",   "Elowen", "Fern",   "Grania", "Hazel",    "Isolde",   "Juniper",
        "Kestrel", "Linden", "Meadow", "Neve",   "Ondine",   "Primrose", "Rosalind",
        "Sable",   "Tamsin", "Undine", "Vesper", "Wisteria", "Ximena",   "Zinnia"}) {
    // The numbering continues from the first loop, giving old-f-50 to old-f-98, so 99 names are
    // taken so far. The empty one below makes 100.
    AddNamedSettler("old-f-" + std::to_string(n++), "v-1", 0, 0, name);
  }
  // An empty name counts too.
  AddNamedSettler("old-empty", "v-1", 0, 0, "");
  AddSettler("old-broken", "v-1", 0, 0, "{not json");
  // This one is valid JSON, but its name is a number. It lends no name either, or the index would
  // start at 101.
  AddSettler("old-number", "v-1", 0, 0, R"({"name":7})");
  // 50 + 49 settlers with plain names, one with an empty name and two without a usable one. All
  // 102 count as present, while only 100 names count towards the index.
  ASSERT_EQ(SettlerUUIDs("v-1").size(), 102u);

  // 104 wanted less 102 present leaves two to make, with indexes 100 and 101.
  Sync({Village("v-1", 0, 0, {{"farmer", 104}})});
  const std::vector<store::EcoEntity> settlers = entities().GetByTag("v-1");
  ASSERT_EQ(settlers.size(), 104u);
  // A std::set iterates in sorted order, which is what allows the ordered ElementsAre at the end.
  std::set<std::string> newUUIDs;
  for (const store::EcoEntity& settler : settlers) {
    if (settler.UUID.rfind("old-", 0) == 0) continue;
    newUUIDs.insert(settler.UUID);
    const auto data = bridge::ParseSettlerAddonData(settler.AddonData);
    ASSERT_TRUE(data.ok());
    // Every plain name is used: the new ones are numbered.
    EXPECT_NE(data->Name.find(' '), std::string::npos) << data->Name;
  }
  EXPECT_THAT(newUUIDs, ElementsAre("farmer-v-1-100", "farmer-v-1-101"));
}

TEST_F(SettlementsTest, NoGenerationReturnsNothingEvenWithSettlersInLoadedChunks) {
  // The settler below stands in this loaded chunk, so only the lack of a generation can explain
  // the empty response.
  LoadChunk(0, 0);
  AddNamedSettler("farmer-v-1-0", "v-1", 0, 0, "Bran");
  const v1::SyncSettlementsResponse response =
      Sync({Village("v-1", 0, 0, {{"farmer", 1}}), Village("v-2", 0, 0, {})});
  EXPECT_THAT(Returned(response), IsEmpty());
  EXPECT_FALSE(bridge_.logs().Contains("in loaded chunks"));
  EXPECT_FALSE(bridge_.logs().Contains("generated"));
}

TEST_F(SettlementsTest, AGenerationReturnsEverySettlerOfTheRequestInLoadedChunks) {
  LoadChunk(0, 0);
  LoadChunk(4, 4);
  AddNamedSettler("a-old-loaded", "v-a", 0, 0, "Bran");
  // Counts as present although its chunk isn't loaded: v-a has 2 of 3 and gets one new settler,
  // not two. It is left out of the response.
  AddNamedSettler("a-old-unloaded", "v-a", 1, 0, "Cara");
  AddNamedSettler("b-old-loaded", "v-b", 4, 4, "Dain");
  AddNamedSettler("b-old-unloaded", "v-b", 9, 9, "Finn");
  // Stands in a loaded chunk, but its village isn't in the request, so it must not be returned.
  AddNamedSettler("c-not-in-request", "v-c", 0, 0, "Hale");

  const v1::SyncSettlementsResponse response =
      Sync({Village("v-a", 0, 0, {{"farmer", 3}}), Village("v-b", 4, 4, {{"guard", 1}})});
  // A gets one new settler, at its centre in chunk (0, 0); B has enough.
  EXPECT_THAT(SettlerUUIDs("v-a"),
              UnorderedElementsAre("a-old-loaded", "a-old-unloaded", "farmer-v-a-2"));
  const std::vector<std::string> returned = Returned(response);
  // One generation anywhere in the request is enough: b-old-loaded is returned although v-b itself
  // gained nobody.
  EXPECT_THAT(returned, UnorderedElementsAre("a-old-loaded", "farmer-v-a-2", "b-old-loaded"));
  // Request order: A's settlers before B's.
  EXPECT_EQ(returned.back(), "b-old-loaded");
  EXPECT_TRUE(bridge_.logs().Contains(
      "SyncSettlements: 3 settlers in loaded chunks, returning for immediate spawn"));
  // The protocol view of a settler.
  for (const v1::EcoEntityData& entity : response.entities_to_spawn()) {
    // The matcher above already requires this settler to be present, so skipping the others can't
    // hide its absence.
    if (entity.uuid() != "farmer-v-a-2") continue;
    EXPECT_EQ(entity.species_id(), "settlement:farmer");
    EXPECT_THAT(entity.tags(), ElementsAre("settlement", "v-a"));
  }
}

TEST_F(SettlementsTest, ANewSettlerNeverReplacesOneThatExists) {
  // Of farmer-v-1-0, -1 and -2, the middle one has gone: two names remain,
  // and the next index by the name count, 2, is still in use.
  AddNamedSettler("farmer-v-1-0", "v-1", 0, 0, "Bran");
  // Two names give a start index of 2, taken by this settler; 3 is taken by the one below although
  // it belongs to another village. The new settler therefore gets 4.
  AddNamedSettler("farmer-v-1-2", "v-1", 0, 0, "Cara");
  // Another entity holding a UUID the village would reach next.
  AddNamedSettler("farmer-v-1-3", "other", 0, 0, "Dain");
  // A full snapshot, compared entity by entity after the sync, so an overwrite is noticed even if
  // the UUID and the total stay the same.
  const std::vector<store::EcoEntity> before = entities().All();

  Sync({Village("v-1", 0, 0, {{"farmer", 3}})});
  EXPECT_THAT(SettlerUUIDs("v-1"),
              UnorderedElementsAre("farmer-v-1-0", "farmer-v-1-2", "farmer-v-1-4"));
  for (const store::EcoEntity& old : before) {
    EXPECT_EQ(entities().Get(old.UUID), old) << old.UUID;
  }
  EXPECT_EQ(entities().Count(), before.size() + 1);
}

TEST_F(SettlementsTest, OneSyncMakesAtMostAThousandSettlers) {
  // The two large counts add up to 4,000,000,000, more than a signed 32-bit integer holds, and the
  // negative one must not upset the sum. The result still has to be exactly the limit of 1000.
  const v1::SyncSettlementsResponse response =
      Sync({Village("v-1", 0, 0, {{"farmer", 2000000000}, {"guard", 2000000000}, {"cook", -5}})});
  EXPECT_EQ(entities().Count(), 1000u);
  EXPECT_THAT(Returned(response), IsEmpty());

  // Across villages too: the first ones take the budget, the rest wait for
  // later syncs, which make up what is still missing.
  entities().Clear();
  std::vector<v1::SettlementInfo> villages;
  // 30 villages wanting 40 each make 1200. The budget of 1000 covers 1000 / 40 = 25 of them, w-0
  // to w-24, and nothing is left for w-25.
  for (int i = 0; i < 30; ++i) {
    villages.push_back(Village("w-" + std::to_string(i), 9, 9, {{"farmer", 40}}));
  }
  Sync(villages);
  EXPECT_EQ(entities().Count(), 1000u);
  EXPECT_EQ(SettlerUUIDs("w-24").size(), 40u);
  EXPECT_EQ(SettlerUUIDs("w-25").size(), 0u);
  // Two syncs so far, the single huge village and this one, each reached the limit and logged the
  // same total.
  EXPECT_EQ(bridge_.logs().CountContaining("SyncSettlements: generated 1000 total settlers"), 2);
  // The first 25 villages are now full and use none of the new budget, so the remaining 5 * 40 =
  // 200 settlers all fit.
  Sync(villages);
  EXPECT_EQ(entities().Count(), 1200u);
  EXPECT_EQ(SettlerUUIDs("w-29").size(), 40u);
}

TEST(SettlementsConcurrencyTest, ConcurrentSyncsOfOneVillageNeverShareAUUID) {
  TestBridge bridge;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads share the bridge by reference but build their own request and response. The bridge
    // outlives them because all are joined before the test ends.
    threads.emplace_back([&bridge] {
      v1::SyncSettlementsRequest request;
      *request.add_settlements() = Village("v-1", 0, 0, {{"farmer", 5}});
      v1::SyncSettlementsResponse response;
      EXPECT_TRUE(bridge.SyncSettlements(request, &response).ok());
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each sync saw the settlers present when it read them; none replaced
  // another's, so the store holds every settler generated.
  size_t generated = 0;
  for (const std::string& line : bridge.logs().Lines()) {
    // Adds up the per-village lines only. The summary line has the same prefix but says "total
    // settlers", and counting it too would double the sum.
    if (line.rfind("SyncSettlements: generated ", 0) == 0 &&
        line.find("village") != std::string::npos) {
      // std::stoul stops at the first character that isn't a digit, so "5 settlers for village
      // v-1" yields 5.
      generated += std::stoul(line.substr(std::string("SyncSettlements: generated ").size()));
    }
  }
  // Exactly 5 over all four syncs means that counting the settlers and adding the missing ones act
  // as one step. Two syncs that both found the village empty would log 10.
  EXPECT_EQ(generated, 5u);
  EXPECT_EQ(bridge.components().entityStore().Count(), generated);
}

}  // namespace
}  // namespace fernmarch
