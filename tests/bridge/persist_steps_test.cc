// The bridge's database steps against a real PostgreSQL cluster: the world
// identity and the purge at the handshake, species and terrain as they are
// reported, events as they are recorded, settlements after a village sync,
// and each step's warning when the database refuses it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/flags.h"
#include "testing/pg_cluster.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using testing::PgCluster;
using testing::PgQuery;
using testing::TestBridge;
namespace v1 = ::fernmarch::v1;

// Each test gets its own fixture object and so its own empty database. Tests act through the
// bridge and then compare its log, its in-memory stores and the tables, since a step can succeed
// in one of these and fail in another.
class PersistStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the next line already uses the shared cluster.
    FERNMARCH_REQUIRE_CLUSTER();
    conn_ = PgCluster::Shared().NewDatabase();
    Restart();
  }

  // A new bridge over the same database, as after a restart of the process.
  void Restart() {
    // Destroys the old bridge before the new one is built. Assigning the new one directly would
    // construct it while the old one still used the same database. The log starts afresh too, so
    // later log checks see only what the new bridge wrote.
    bridge_.reset();
    app::Flags flags = TestBridge::Flags();
    flags.db = conn_;
    bridge_ = std::make_unique<TestBridge>(flags);
  }

  std::string Value(const std::string& sql) {
    testing::PgRows rows = PgQuery(conn_, sql);
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0].has_value()) return "<none>";
    return *rows[0][0];
  }

  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  void Handshake(const std::string& serverId, const std::string& species = "testmod:hare") {
    v1::HandshakeResponse response;
    ASSERT_TRUE(bridge_->Handshake(TestBridge::MakeHandshake(serverId, species), &response).ok());
  }

  // The uuid is pasted into the JSON unescaped, so pass only plain text without quotes or
  // backslashes.
  void SpawnTest(const std::string& uuid) {
    v1::EntityEventResponse response;
    ASSERT_TRUE(bridge_
                    ->EntityEvent(TestBridge::MakeEntityEvent(
                                      uuid, "spawn-test", "", 1,
                                      R"({"uuid":")" + uuid +
                                          R"(","species_id":"testmod:hare","x":10,"y":64,"z":-5})"),
                                  &response)
                    .ok());
  }

  // Set once in SetUp and kept across Restart, which is how a second bridge finds the first one's
  // rows.
  std::string conn_;
  std::unique_ptr<TestBridge> bridge_;
};

TEST_F(PersistStepsTest, HandshakeStoresTheIdentityAndEachRegisteredSpecies) {
  Handshake("world-1");
  EXPECT_EQ(Value("SELECT value FROM server_meta WHERE key='server_id'"), "world-1");
  // The cast to real prints the growth rate with the digits of a float, 0.1, whatever precision
  // the column has. concat_ws skips NULL columns, so a missing value would shorten the text and
  // fail the comparison.
  EXPECT_EQ(
      Value("SELECT concat_ws('|', species_id, vs_entity_code, growth_rate::real, carrying_cap) "
            "FROM species_config"),
      "testmod:hare|game:testmod:hare|0.1|50");
  EXPECT_FALSE(bridge_->logs().Contains("Warning:"));
}

TEST_F(PersistStepsTest, RestartWithTheSameWorldKeepsTheStoredState) {
  Handshake("world-1");
  SpawnTest("e-1");
  // Writes the spawned creature out now, so that the bridge built by Restart has a row to load.
  bridge_->components().persistedState()->FlushAll();
  Restart();
  // Both lines are logged while the new bridge starts, before any handshake has told it which
  // world it serves.
  EXPECT_TRUE(bridge_->logs().Contains("Loaded 1 species configs from database"));
  EXPECT_TRUE(bridge_->logs().Contains("Loaded 1 entities from database"));
  Handshake("world-1");
  EXPECT_FALSE(bridge_->logs().Contains("World change detected"));
  EXPECT_TRUE(bridge_->components().entityStore().Get("e-1").has_value());
}

TEST_F(PersistStepsTest, RestartWithAnotherWorldPurgesMemoryAndTables) {
  Handshake("world-1");
  SpawnTest("e-1");
  bridge_->components().persistedState()->FlushAll();
  Restart();
  Handshake("world-2", "othermod:deer");
  // The old world is blank because this bridge has not had a handshake before, although the table
  // still names world-1.
  EXPECT_TRUE(bridge_->logs().Contains("World change detected (old=, new=world-2)"));
  EXPECT_TRUE(bridge_->logs().Contains("Persist: purged all data tables"));
  EXPECT_EQ(bridge_->components().entityStore().Count(), 0u);
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "0");
  // The new world's identity and species are stored after the purge.
  EXPECT_EQ(Value("SELECT value FROM server_meta"), "world-2");
  // A species row that outlived the purge would show up here as a second name in the list.
  EXPECT_EQ(Value("SELECT string_agg(species_id, ',') FROM species_config"), "othermod:deer");
}

TEST_F(PersistStepsTest, StoredDataWithoutAnIdentityIsStale) {
  // Written straight to the table without any handshake, so there is a creature but no stored
  // identity.
  PgQuery(
      conn_,
      "INSERT INTO entities (uuid, species_id, x, y, z) VALUES ('old', 'testmod:hare', 1, 2, 3)");
  // The bridge from SetUp started before the row existed; only a new one loads it.
  Restart();
  // Proves the creature was in memory, so that the zero after the handshake can only come from the
  // purge.
  ASSERT_EQ(bridge_->components().entityStore().Count(), 1u);
  Handshake("world-1");
  EXPECT_TRUE(bridge_->logs().Contains("Found data with no stored server_id — treating as stale"));
  EXPECT_TRUE(bridge_->logs().Contains("World change detected (old=, new=world-1)"));
  EXPECT_EQ(bridge_->components().entityStore().Count(), 0u);
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "0");
}

TEST_F(PersistStepsTest, AFailedReadOfTheStoredIdentityKeepsTheLoadedWorld) {
  Handshake("world-1");
  SpawnTest("e-1");
  bridge_->components().persistedState()->FlushAll();
  Restart();
  // The identity cannot be read at the handshake (its table is gone).
  PgQuery(conn_, "ALTER TABLE server_meta RENAME TO server_meta_away");
  Handshake("world-1");
  // A failed read is not taken for a missing identity. The missing one in the test above empties
  // the world, while here a passing database error must not cost the loaded creatures or their
  // rows.
  EXPECT_TRUE(bridge_->logs().Contains(
      "Warning: failed to read the stored server_id: ERROR: relation \"server_meta\" does not "
      "exist (SQLSTATE 42P01); keeping the loaded state"));
  EXPECT_FALSE(bridge_->logs().Contains("World change detected"));
  EXPECT_TRUE(bridge_->components().entityStore().Get("e-1").has_value());
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "1");
}

TEST_F(PersistStepsTest, EachChunkReportUpsertsItsTerrainRow) {
  v1::ChunkLoadedRequest request = TestBridge::MakeChunkLoad(3, -7, /*withTerrain=*/true);
  (*request.mutable_terrain()->mutable_annotations())["river"] = "north";
  v1::ChunkLoadedResponse response;
  ASSERT_TRUE(bridge_->ChunkLoaded(request, &response).ok());
  // The second report differs from the first only in temperature, so the row below must show -4.5
  // beside otherwise unchanged values.
  request.mutable_terrain()->set_temperature(-4.5f);
  ASSERT_TRUE(bridge_->ChunkLoaded(request, &response).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM terrain"), "1");
  EXPECT_EQ(Value("SELECT concat_ws('|', chunk_x, chunk_z, encode(rain_height_map, 'hex'), "
                  "temperature, rainfall, biome_hint, annotations) FROM terrain"),
            "3|-7|012c0040|-4.5|0.5|forest|{\"river\": \"north\"}");
}

TEST_F(PersistStepsTest, RecordedEventsAreAppendedButNotReloaded) {
  v1::EntityEventResponse response;
  ASSERT_TRUE(
      bridge_->EntityEvent(TestBridge::MakeEntityEvent("u-1", "tame", "", 12.5), &response).ok());
  ASSERT_TRUE(
      bridge_
          ->EntityEvent(TestBridge::MakeEntityEvent("u-2", "spawn-failed", "no \"room\"", 13),
                        &response)
          .ok());
  // Ordering by id checks that rows are appended in call order. An event without a cause is stored
  // as {}, and the quotes inside the second cause must be escaped to remain valid JSON.
  EXPECT_EQ(Value("SELECT string_agg(concat_ws('|', event_type, world_time, data_json, "
                  "entity_uuid), ';' ORDER BY id) FROM events"),
            "tame|12.5|{}|u-1;spawn-failed|13|{\"cause\": \"no \\\"room\\\"\"}|u-2");
  Restart();
  // The two rows are still in the table, but a new bridge starts with an empty event log.
  EXPECT_EQ(bridge_->components().eventLog().Count(), 0u);
}

TEST_F(PersistStepsTest, SettlementSyncWritesTheStoredVillagesButNotTheSettlers) {
  // Each call sends the full list of villages, not a change to the previous one.
  const auto sync = [this](const std::vector<std::string>& ids) {
    v1::SyncSettlementsRequest request;
    for (const std::string& id : ids) {
      v1::SettlementInfo* village = request.add_settlements();
      village->set_village_id(id);
      village->set_village_name("name \"" + id + "\"");
      village->set_center_x(5);
      village->set_village_radius(8);
      village->set_created_game_time(2.5);
      v1::NpcSlot* slot = village->add_npc_composition();
      slot->set_role("farmer");
      // Two farmers per village: the first sync, with two villages, therefore puts 4 settlers into
      // the entity store.
      slot->set_count(2);
    }
    v1::SyncSettlementsResponse response;
    ASSERT_TRUE(bridge_->SyncSettlements(request, &response).ok());
  };
  sync({"v-1", "v-2"});
  EXPECT_EQ(Value("SELECT string_agg(concat_ws('|', village_id, village_name, center_x, "
                  "village_radius, created_game_time), ';' ORDER BY village_id) FROM settlements"),
            "v-1|name \"v-1\"|5|8|2.5;v-2|name \"v-2\"|5|8|2.5");
  // The settlers wait for the periodic flush.
  EXPECT_EQ(bridge_->components().entityStore().Count(), 4u);
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "0");

  // A village missing from a sync is gone from the table too.
  sync({"v-2"});
  EXPECT_EQ(Value("SELECT string_agg(village_id, ';') FROM settlements"), "v-2");
  // Checked before the table is dropped, because the log accumulates and the next sync does add a
  // warning.
  EXPECT_FALSE(bridge_->logs().Contains("Warning:"));

  PgQuery(conn_, "DROP TABLE settlements");
  sync({"v-3"});
  EXPECT_TRUE(bridge_->logs().Contains("Warning: failed to persist settlements: "));
  // The refused write does not hold back memory: v-3 has replaced v-2 in the store, which leaves
  // one village.
  EXPECT_EQ(bridge_->components().settlementStore().Count(), 1u);
}

TEST_F(PersistStepsTest, ARefusedStepIsAWarningAndTheCallSucceeds) {
  // Dropped only after SetUp has started the bridge, so that the refusals come from the calls
  // below and not from startup.
  PgQuery(conn_,
          "DROP TABLE server_meta; DROP TABLE species_config; DROP TABLE terrain; "
          "DROP TABLE events CASCADE;");
  Handshake("world-1");
  EXPECT_TRUE(bridge_->logs().Contains("Warning: failed to save server_id: ERROR: relation"));
  EXPECT_TRUE(bridge_->logs().Contains("Warning: failed to persist species config testmod:hare: "));
  // The species is registered in the engine even though its row was refused.
  EXPECT_TRUE(bridge_->components().engine().HasSpecies());

  v1::ChunkLoadedResponse chunk;
  ASSERT_TRUE(bridge_->ChunkLoaded(TestBridge::MakeChunkLoad(1, 2, true), &chunk).ok());
  EXPECT_TRUE(bridge_->logs().Contains("Warning: failed to persist terrain (1,2): "));
  EXPECT_NE(bridge_->components().terrainStore().Get(1, 2), nullptr);

  v1::EntityEventResponse event;
  ASSERT_TRUE(bridge_->EntityEvent(TestBridge::MakeEntityEvent("u", "tame"), &event).ok());
  EXPECT_TRUE(bridge_->logs().Contains("Warning: failed to persist event: "));
  EXPECT_EQ(bridge_->components().eventLog().Count(), 1u);

  // A world change still clears memory when the tables cannot be emptied.
  PgQuery(conn_, "DROP TABLE entities");
  SpawnTest("e-1");
  // With server_meta gone, the change from world-1 can only be noticed through the identity this
  // bridge kept in memory from its first handshake.
  Handshake("world-2");
  EXPECT_TRUE(bridge_->logs().Contains("Warning: failed to purge database: "));
  EXPECT_EQ(bridge_->components().entityStore().Count(), 0u);
}

}  // namespace
}  // namespace fernmarch
