// Loading and flushing the persisted state through the process's own
// components, against a real PostgreSQL cluster.

#include "app/persisted_state.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/components.h"
#include "simulation/test_species.h"
#include "testing/pg_cluster.h"
#include "util/logger.h"

namespace fernmarch::app {
namespace {

using testing::PgCluster;
using testing::PgQuery;

// Gives each test a database of its own. Calling Start twice within a test models a restart over
// the same data, and the log capture spans both starts, so a test that looks at the second start's
// lines clears the capture first.
class PersistedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FERNMARCH_REQUIRE_CLUSTER();
    conn_ = PgCluster::Shared().NewDatabase();
  }

  // Components over the test database, connected, migrated and loaded.
  std::unique_ptr<Components> Start(bool testSpecies = false) {
    Flags flags;
    flags.port = 0;
    flags.noWeb = true;
    flags.db = conn_;
    flags.testSpecies = testSpecies;
    auto components = std::make_unique<Components>(flags, logs_.logger());
    // EXPECT, because an ASSERT can only be used in a function returning void. Tests that break
    // the load of one kind still expect an OK status here; the failure shows as a warning instead.
    EXPECT_TRUE(components->ConnectAndLoad().ok());
    // Has to follow the load, so that the test species replace stored ones with the same id and
    // not the other way round.
    components->RegisterTestSpeciesIfAsked();
    return components;
  }

  std::string Value(const std::string& sql) {
    testing::PgRows rows = PgQuery(conn_, sql);
    if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0].has_value()) return "<none>";
    return *rows[0][0];
  }

  // The messages that begin with `prefix`, in order.
  std::vector<std::string> LinesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : logs_.Lines()) {
      // With a start position of 0, rfind can match only at the beginning of the line, which makes
      // it a prefix test that does not search further.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // One record of each flushed kind.
  static void Fill(Components& c) {
    store::EcoEntity entity;
    entity.UUID = "e-1";
    entity.SpeciesID = "hare";
    c.entityStore().Add(entity);
    c.regionStore().GetOrCreate(1, 2);
    // No id is set here; the store assigns one when the patch is added, and the catch-up test
    // finds it in the table as patch-0001.
    simulation::HabitatPatch patch;
    patch.Chunks = {{0, 0}};
    patch.Populations["hare"] = 5;
    ASSERT_TRUE(c.patchStore().Add(patch).ok());
    world::ClimateRegion climate;
    // The record needs its full number of pixels; resize fills them with the element's default
    // value.
    climate.Climate.resize(world::ClimateRegion::kPixelCount);
    c.climateStore().Store(climate);
    store::Settlement village;
    village.VillageID = "v-1";
    // Replaces the whole set, so exactly one settlement is left to flush.
    c.settlementStore().ReplaceAll({village});
    store::WorkOrder order;
    order.OrderID = "o-1";
    ASSERT_TRUE(c.workOrderStore().Add(order).ok());
  }

  // Components are given this capture's logger. Tests keep them in local variables, which are
  // destroyed before the fixture's members, so the logger outlives its users.
  util::LogCapture logs_;
  std::string conn_;
};

TEST_F(PersistedStateTest, AnEmptyDatabaseLoadsWithoutCountLinesOrWarnings) {
  auto components = Start();
  EXPECT_TRUE(LinesStartingWith("Warning:").empty());
  // Only the work-order load's own line, which it logs also for none.
  EXPECT_EQ(LinesStartingWith("Loaded "),
            std::vector<std::string>{"Loaded 0 work orders from database"});
}

// The first start is there only to create the tables through the migrations; its Components are
// gone before the rows are inserted behind their back.
TEST_F(PersistedStateTest, CountLinesNameWhatWasLoadedInStepOrder) {
  { auto components = Start(); }
  PgQuery(conn_, R"sql(
    INSERT INTO species_config (species_id, vs_entity_code) VALUES ('a', 'x'), ('b', 'y'), ('c', 'z');
    INSERT INTO entities (uuid, species_id, x, y, z)
      SELECT 'e-' || n, 'a', n, 0, 0 FROM generate_series(1, 120) AS n;
    INSERT INTO settlements (village_id) VALUES ('v-1'), ('v-2');
  )sql");
  // Without this the first start's "Loaded 0 work orders" line would be counted as well.
  logs_.Clear();
  auto components = Start();
  // Regions, patches and climate regions are empty and print nothing, while work orders print
  // their line even for 0. That leaves four lines, in the order of the load steps.
  EXPECT_EQ(LinesStartingWith("Loaded "),
            (std::vector<std::string>{
                "Loaded 3 species configs from database", "Loaded 120 entities from database",
                "Loaded 2 settlements from database", "Loaded 0 work orders from database"}));
  EXPECT_EQ(components->entityStore().Count(), 120u);
  EXPECT_EQ(components->settlementStore().Count(), 2u);
}

TEST_F(PersistedStateTest, TestSpeciesReplaceStoredOnesOfTheSameId) {
  { auto components = Start(); }
  // The growth rate 999 and the code 'stored-code' are markers: if either survives, the stored
  // species won. The owl has no test counterpart and must come through untouched.
  PgQuery(conn_,
          "INSERT INTO species_config (species_id, vs_entity_code, growth_rate) VALUES "
          "('fernmarch:test-prey', 'stored-code', 999), ('othermod:owl', 'owl', 0.5)");
  auto components = Start(/*testSpecies=*/true);
  const simulation::SpeciesSnapshotMaps species = components->engine().SpeciesSnapshot();
  ASSERT_TRUE(species.params.contains("fernmarch:test-prey"));
  // Parameters and entity codes sit in separate maps of the snapshot, so each is checked for its
  // own replacement.
  EXPECT_NE(species.params.at("fernmarch:test-prey")->GrowthRate, 999);
  EXPECT_NE(species.codes.at("fernmarch:test-prey")->front().Code, "stored-code");
  EXPECT_TRUE(species.params.contains("othermod:owl"));
}

// Runs two flushes on the same Components, one with the cluster stopped and one after it is back,
// and compares the warnings, the observer's calls and the table contents.
TEST_F(PersistedStateTest, AFlushWithTheDatabaseGoneWarnsSixTimesAndTheNextFlushCatchesUp) {
  auto components = Start();
  Fill(*components);
  std::vector<std::pair<std::string, bool>> observed;
  // The kind arrives as a string_view, so it is copied into a string before being kept beyond the
  // call.
  components->persistedState()->SetFlushObserver(
      [&](std::string_view kind, std::chrono::nanoseconds, bool ok) {
        observed.emplace_back(std::string(kind), ok);
      });
  ASSERT_TRUE(PgCluster::Shared().Stop());
  logs_.Clear();
  components->persistedState()->FlushAll();
  // The shared cluster is started again before the flush results are checked. A failing ASSERT
  // returns from the test, and doing that first would leave the cluster down for the tests that
  // follow.
  ASSERT_TRUE(PgCluster::Shared().Start());
  const std::vector<std::string> warnings = LinesStartingWith("Warning:");
  const std::vector<std::string> expected = {
      "Warning: entity flush failed: ",     "Warning: region flush failed: ",
      "Warning: patch flush failed: ",      "Warning: climate region flush failed: ",
      "Warning: settlement flush failed: ", "Warning: work order flush failed: "};
  ASSERT_EQ(warnings.size(), expected.size()) << ::testing::PrintToString(logs_.Lines());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Only the beginning is compared, because the rest of each warning is error text that can
    // vary.
    EXPECT_EQ(warnings[i].rfind(expected[i], 0), 0u) << warnings[i];
  }
  // Once the server is back, the next flush writes everything.
  logs_.Clear();
  // The test does not reconnect anything itself, so this flush has to recover from the lost
  // connection on its own.
  components->persistedState()->FlushAll();
  // One entry per kind and flush, twelve in all. A failure does not end the round: after entities
  // fail, the other five kinds are still tried, in the same order.
  const std::vector<std::pair<std::string, bool>> wantObserved = {
      {"entities", false},        {"regions", false},     {"patches", false},
      {"climate_regions", false}, {"settlements", false}, {"work_orders", false},
      {"entities", true},         {"regions", true},      {"patches", true},
      {"climate_regions", true},  {"settlements", true},  {"work_orders", true}};
  EXPECT_EQ(observed, wantObserved);
  EXPECT_TRUE(LinesStartingWith("Warning:").empty()) << ::testing::PrintToString(logs_.Lines());
  for (const char* table :
       {"entities", "regions", "patches", "climate_regions", "settlements", "work_orders"}) {
    // Fill added one record of each kind, so 1 shows that nothing was lost in the failed flush or
    // written twice by the next.
    EXPECT_EQ(Value(std::string("SELECT count(*) FROM ") + table), "1") << table;
  }
  EXPECT_EQ(Value("SELECT concat_ws('|', id, chunks, populations) FROM patches"),
            "patch-0001|[[0, 0]]|{\"hare\": 5}");
}

TEST_F(PersistedStateTest, AKindThatFailedToLoadIsNotFlushedOverItsStoredRows) {
  {
    auto components = Start();
    Fill(*components);
    store::EcoEntity second;
    second.UUID = "e-2";
    components->entityStore().Add(second);
    components->persistedState()->FlushAll();
  }
  ASSERT_EQ(Value("SELECT count(*) FROM entities"), "2");
  // The entity load fails once: a column it reads is missing at start.
  PgQuery(conn_, "ALTER TABLE entities RENAME COLUMN vs_code TO vs_code_away");
  logs_.Clear();
  auto components = Start();
  EXPECT_EQ(LinesStartingWith("Warning: failed to load entities: ").size(), 1u);
  // The other kinds still load.
  EXPECT_TRUE(logs_.Contains("Loaded 1 regions from database"));
  EXPECT_TRUE(logs_.Contains("Loaded 1 settlements from database"));
  // This is the dangerous state: memory holds no entities while the table holds two. A flush
  // replaces the table's contents, so writing from here would erase them.
  EXPECT_EQ(components->entityStore().Count(), 0u);
  // The column is restored before the flush, so a missing column cannot be what makes the entity
  // flush fail.
  PgQuery(conn_, "ALTER TABLE entities RENAME COLUMN vs_code_away TO vs_code");

  store::EcoEntity fresh;
  fresh.UUID = "e-new";
  components->entityStore().Add(fresh);
  components->persistedState()->FlushAll();
  const std::vector<std::string> refused = LinesStartingWith("Warning: entity flush failed: ");
  ASSERT_EQ(refused.size(), 1u);
  // The reason in the text tells a deliberate refusal from an ordinary database error.
  EXPECT_NE(refused[0].find("could not be loaded"), std::string::npos) << refused[0];
  // Neither half of a replacement happened: the old rows are still there, and e-new was not added.
  EXPECT_EQ(Value("SELECT string_agg(uuid, ',' ORDER BY uuid) FROM entities"), "e-1,e-2");
  // The other kinds were flushed.
  EXPECT_TRUE(logs_.Contains("Persist: flushed 1 regions"));
}

TEST_F(PersistedStateTest, AFlushCopiesOutUnderTheLocksAndWritesWithoutThem) {
  auto components = Start();
  Fill(*components);
  // Another session holds the patches table, so the flush waits inside its
  // patch transaction, after taking its copy of the patches.
  PGconn* holder = PQconnectdb(conn_.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE patches IN ACCESS EXCLUSIVE MODE"));
  // On a thread of its own because FlushAll blocks until the holder rolls back, which this test
  // does only further down.
  std::thread flush([&] { components->persistedState()->FlushAll(); });
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    waiting = Value(
                  "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND "
                  "query='DELETE FROM patches'") == "1";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, and that
  // terminates the program. The poll above lasts at most 400 rounds of 10 ms, about 4 s.
  EXPECT_TRUE(waiting);
  // While the flush talks to the database, the engine's exclusive lock (the
  // tick) and the stores' locks are free.
  auto work = std::async(std::launch::async, [&] {
    // Each round takes an entity store lock, the engine's lock through a tick and a region store
    // lock. With ticks at 100 to 119, one lock held across the database wait would stall the loop.
    for (int i = 0; i < 20; ++i) {
      store::EcoEntity entity;
      entity.UUID = "during-" + std::to_string(i);
      components->entityStore().Add(entity);
      components->engine().TickAllPatches(100 + i);
      components->regionStore().GetOrCreate(i, i);
    }
  });
  // A stalled loop shows as a timeout after 10 s, not as a hang: the rollback below then lets the
  // flush finish and release whatever it held.
  EXPECT_EQ(work.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  // Joined only after the rollback; the other way round, the test would wait for a flush that is
  // itself waiting for the test.
  flush.join();
  work.wait();
  EXPECT_TRUE(logs_.Contains("Persist: flushed 1 patches"));
}

}  // namespace
}  // namespace fernmarch::app
