// The database handle against a real PostgreSQL cluster: connecting, the
// schema migration, the world identity row and the purge.

#include "persist/db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/pg_cluster.h"
#include "testing/server_process.h"
#include "util/logger.h"

namespace fernmarch::persist {
namespace {

using testing::PgCluster;
using testing::PgQuery;

// Gives each test its own database in the shared cluster, with no tables yet. Tests that need the
// schema call Migrate themselves, which lets others check behaviour without it.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FERNMARCH_REQUIRE_CLUSTER();
    conn_ = PgCluster::Shared().NewDatabase();
    auto db = DB::Connect(conn_, logs_.logger());
    // A fatal failure in SetUp keeps the test body from running, so tests may use db_ without a
    // null check.
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
  }

  // The single value of a one-row, one-column query.
  std::string Value(const std::string& sql) {
    testing::PgRows rows = PgQuery(conn_, sql);
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0].has_value()) return "<none>";
    return *rows[0][0];
  }

  // Declared before db_ and therefore destroyed after it, so the logger handed to the handle
  // outlives it.
  util::LogCapture logs_;
  std::string conn_;
  std::unique_ptr<DB> db_;
};

TEST_F(DbTest, ConnectLogsAndCloseLogs) {
  EXPECT_TRUE(logs_.Contains("Persist: connected to PostgreSQL"));
  db_->Close();
  EXPECT_TRUE(logs_.Contains("Persist: connection closed"));
  // A closed handle refuses work instead of crashing.
  EXPECT_FALSE(db_->SaveServerId("x").ok());
  EXPECT_FALSE(db_->LoadServerId().ok());
}

// Needs no cluster and so no fixture. The three cases fail at different points: a port that is not
// a number, a valid address with no listener, and a keyword the client does not know.
TEST(DbConnectTest, UnreachableOrMalformedFailsWithTheClientsMessage) {
  util::LogCapture logs;
  struct Case {
    const char* name;
    std::string connString;
  };
  const Case cases[] = {
      {"malformed", "host=127.0.0.1 port=notaport"},
      {"nothing listening", "host=127.0.0.1 port=" + std::to_string(testing::FreePort()) +
                                " dbname=x user=x sslmode=disable connect_timeout=5"},
      {"unknown keyword", "nosuchkeyword=1"},
  };
  for (const Case& c : cases) {
    auto db = DB::Connect(c.connString, logs.logger());
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_FALSE(db.status().message().empty()) << c.name;
  }
  EXPECT_FALSE(logs.Contains("Persist: connected"));
}

// The expected list names the twelve tables in alphabetical order; adding a table to the schema
// means adding it here.
TEST_F(DbTest, MigrateCreatesEveryTableAndIsSafeToRepeat) {
  ASSERT_TRUE(db_->Migrate().ok());
  EXPECT_TRUE(logs_.Contains("Persist: schema migration complete"));
  const std::string tables = Value(
      "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
      "WHERE table_schema='public'");
  EXPECT_EQ(tables,
            "climate_regions,entities,events,patches,regions,server_meta,settlements,"
            "species_config,terrain,work_orders,work_zones,zone_blocks");
  EXPECT_EQ(Value("SELECT count(*) FROM pg_indexes WHERE indexname='idx_events_time'"), "1");
  // Saved between the two runs so that a migration which recreated its tables would lose the row
  // and fail the check below.
  ASSERT_TRUE(db_->SaveServerId("world-1").ok());
  // A second run changes nothing.
  ASSERT_TRUE(db_->Migrate().ok());
  EXPECT_EQ(db_->LoadServerId().value(), "world-1");
  EXPECT_EQ(logs_.CountContaining("Persist: schema migration complete"), 2);
}

TEST_F(DbTest, MigrateAddsTheLaterColumnsToAnOlderDatabaseKeepingItsRows) {
  // Tables as they were before the later columns, each with one row.
  PgQuery(conn_, R"sql(
    CREATE TABLE entities (uuid TEXT PRIMARY KEY, species_id TEXT NOT NULL,
      owner_mod_id TEXT NOT NULL DEFAULT '', x DOUBLE PRECISION NOT NULL,
      y DOUBLE PRECISION NOT NULL, z DOUBLE PRECISION NOT NULL,
      sim_state TEXT NOT NULL DEFAULT 'idle', health REAL NOT NULL DEFAULT 20,
      saturation REAL NOT NULL DEFAULT 10, addon_data JSONB NOT NULL DEFAULT '{}',
      tags JSONB NOT NULL DEFAULT '[]', vs_code TEXT NOT NULL DEFAULT '',
      updated_at DOUBLE PRECISION NOT NULL DEFAULT 0);
    CREATE TABLE terrain (chunk_x INTEGER NOT NULL, chunk_z INTEGER NOT NULL,
      rain_height_map BYTEA, temperature REAL NOT NULL DEFAULT 0,
      rainfall REAL NOT NULL DEFAULT 0, has_water BOOLEAN NOT NULL DEFAULT FALSE,
      biome_hint TEXT NOT NULL DEFAULT '', avg_height REAL NOT NULL DEFAULT 0,
      height_variance REAL NOT NULL DEFAULT 0, annotations JSONB NOT NULL DEFAULT '{}',
      updated_at DOUBLE PRECISION NOT NULL DEFAULT 0, PRIMARY KEY (chunk_x, chunk_z));
    CREATE TABLE patches (id TEXT PRIMARY KEY, habitat_type TEXT NOT NULL,
      chunks JSONB NOT NULL DEFAULT '[]', avg_temperature REAL NOT NULL DEFAULT 0,
      avg_rainfall REAL NOT NULL DEFAULT 0, avg_forest REAL NOT NULL DEFAULT 0,
      populations JSONB NOT NULL DEFAULT '{}', carrying_caps JSONB NOT NULL DEFAULT '{}',
      neighbors JSONB NOT NULL DEFAULT '[]', explored_fraction REAL NOT NULL DEFAULT 1.0,
      last_tick_time REAL NOT NULL DEFAULT 0);
    CREATE TABLE settlements (village_id TEXT PRIMARY KEY,
      village_name TEXT NOT NULL DEFAULT '', village_type TEXT NOT NULL DEFAULT '',
      biome TEXT NOT NULL DEFAULT '', center_x INTEGER NOT NULL DEFAULT 0,
      center_y INTEGER NOT NULL DEFAULT 0, center_z INTEGER NOT NULL DEFAULT 0,
      created_game_time DOUBLE PRECISION NOT NULL DEFAULT 0);
    INSERT INTO entities (uuid, species_id, x, y, z) VALUES ('e1', 'hare', 1, 2, 3);
    INSERT INTO terrain (chunk_x, chunk_z, biome_hint) VALUES (4, 5, 'forest');
    INSERT INTO patches (id, habitat_type) VALUES ('patch-0001', 'cold-dry-grass');
    INSERT INTO settlements (village_id, village_name) VALUES ('v1', 'Oakham');
  )sql");
  ASSERT_TRUE(db_->Migrate().ok());
  // concat_ws skips NULL but keeps empty strings, so the gap in "adult||t" shows that parent_uuid
  // was added as an empty string and not as NULL. The two trailing t values say that the home and
  // herd columns were added as NULL.
  EXPECT_EQ(Value("SELECT concat_ws('|', uuid, species_id, x, birth_time, age_stage, parent_uuid, "
                  "home_data IS NULL, herd_data IS NULL) FROM entities"),
            "e1|hare|1|0|adult||t|t");
  EXPECT_EQ(Value("SELECT concat_ws('|', biome_hint, forest_density, shrub_density) FROM terrain"),
            "forest|0|0");
  // The added column holds an empty JSON object for the old row, while habitat_type keeps its
  // value.
  EXPECT_EQ(Value("SELECT concat_ws('|', habitat_type, hunting_pressure) FROM patches"),
            "cold-dry-grass|{}");
  EXPECT_EQ(Value("SELECT concat_ws('|', village_name, village_radius) FROM settlements"),
            "Oakham|0");
}

TEST_F(DbTest, ServerIdIsEmptyUntilSavedAndTheLatestSaveWins) {
  ASSERT_TRUE(db_->Migrate().ok());
  // A migrated database without a saved id is a success with an empty value, which callers can
  // tell apart from a failed read.
  EXPECT_EQ(db_->LoadServerId().value(), "");
  ASSERT_TRUE(db_->SaveServerId("first").ok());
  // The id contains SQL on purpose: it must be stored as a plain value, character for character,
  // and must not run.
  ASSERT_TRUE(db_->SaveServerId("second; DROP TABLE entities; --").ok());
  EXPECT_EQ(db_->LoadServerId().value(), "second; DROP TABLE entities; --");
  // Two saves leave one row, so saving replaces the identity instead of adding to it.
  EXPECT_EQ(Value("SELECT count(*) FROM server_meta"), "1");
  // Counting the rows also proves that the entities table still exists.
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "0");
}

// Migrate is left out here. If a missing table read as an empty id, a broken database would look
// like a new one.
TEST_F(DbTest, ReadingTheIdentityWithoutItsTableFailsRatherThanReadingEmpty) {
  EXPECT_FALSE(db_->LoadServerId().ok());
  EXPECT_FALSE(db_->SaveServerId("x").ok());
}

TEST_F(DbTest, PurgeAllEmptiesEveryDataTableAndKeepsTheIdentity) {
  ASSERT_TRUE(db_->Migrate().ok());
  ASSERT_TRUE(db_->SaveServerId("world-1").ok());
  // Puts one row into each of the eleven data tables, so an empty table after the purge is the
  // purge's doing. The order, zone and block rows share the ids 'o1' and 'v1', so the purge also
  // has to cope with rows that belong together.
  PgQuery(conn_, R"sql(
    INSERT INTO entities (uuid, species_id, x, y, z) VALUES ('e1', 'hare', 1, 2, 3);
    INSERT INTO regions (region_x, region_z) VALUES (1, 2);
    INSERT INTO terrain (chunk_x, chunk_z) VALUES (1, 2);
    INSERT INTO events (event_type, world_time) VALUES ('death', 5);
    INSERT INTO species_config (species_id) VALUES ('hare');
    INSERT INTO patches (id, habitat_type) VALUES ('patch-0001', 'cold-dry-grass');
    INSERT INTO climate_regions (region_x, region_z, climate_data) VALUES (0, 0, '\x00');
    INSERT INTO settlements (village_id) VALUES ('v1');
    INSERT INTO work_orders (order_id, village_id, schematic_code, pos_x, pos_y, pos_z)
      VALUES ('o1', 'v1', 'house', 1, 2, 3);
    INSERT INTO work_zones (order_id, zone_index, offset_x, offset_y, offset_z, width, height,
      depth) VALUES ('o1', 0, 0, 0, 0, 1, 1, 1);
    INSERT INTO zone_blocks (order_id, zone_index, block_index, offset_x, offset_y, offset_z,
      block_code) VALUES ('o1', 0, 0, 0, 0, 0, 'stone');
  )sql");
  ASSERT_TRUE(db_->PurgeAll().ok());
  EXPECT_TRUE(logs_.Contains("Persist: purged all data tables"));
  // These are the twelve tables of the migration test without server_meta, which holds the
  // identity. A new data table belongs in this list and needs a row above.
  for (const char* table :
       {"entities", "regions", "terrain", "events", "species_config", "patches", "climate_regions",
        "settlements", "work_orders", "work_zones", "zone_blocks"}) {
    EXPECT_EQ(Value(std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(db_->LoadServerId().value(), "world-1");
}

TEST_F(DbTest, ConcurrentStatementsShareThePool) {
  ASSERT_TRUE(db_->Migrate().ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the handle is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        store::Event event;
        event.Type = "test";
        // Each thread writes its own range of times, 0 to 19 for the first and 100 to 119 for the
        // second, so the events are distinct.
        event.WorldTime = t * 100 + i;
        EXPECT_TRUE(db_->AppendEvent(event).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 20 events each; a smaller count would mean that a statement was reported as
  // done but lost.
  EXPECT_EQ(Value("SELECT count(*) FROM events"), "160");
  // Close waits for the statements in use, which have all ended here.
  db_->Close();
}

TEST_F(DbTest, AStatementAfterTheServerRestartedSucceeds) {
  ASSERT_TRUE(db_->Migrate().ok());
  ASSERT_TRUE(db_->SaveServerId("before").ok());
  // This stops the cluster that other tests share, so it has to be running again before the test
  // ends, and no other test can use it meanwhile.
  ASSERT_TRUE(PgCluster::Shared().Stop());
  // EXPECT rather than ASSERT matters here: a fatal failure would return before Start and leave
  // the cluster down for the tests that follow.
  EXPECT_FALSE(db_->SaveServerId("while down").ok());
  ASSERT_TRUE(PgCluster::Shared().Start());
  // The pooled connection broke with the restart; the pool replaces it.
  EXPECT_TRUE(db_->SaveServerId("after").ok());
  EXPECT_EQ(db_->LoadServerId().value(), "after");
}

}  // namespace
}  // namespace fernmarch::persist
