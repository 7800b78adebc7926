// Entities through the database: the COPY flush, the load, the upsert.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "migrated_db.h"

namespace fernmarch::persist {
namespace {

class EntityPersistTest : public MigratedDb {
 protected:
  // A record with its text and number fields filled but no tags, addon data, home or herd; tests
  // add those as needed. Values such as -0.1 and 0.1f have no exact binary form, so a flush that
  // wrote too few digits would fail the comparison after loading.
  static store::EcoEntity Entity(const std::string& uuid) {
    store::EcoEntity e;
    e.UUID = uuid;
    e.SpeciesID = "testmod:hare";
    e.OwnerModID = "testmod";
    e.X = 10.125;
    e.Y = 64;
    e.Z = -0.1;
    e.SimState = "idle";
    e.Health = 19.5f;
    e.Saturation = 0.1f;
    e.VsCode = "game:hare";
    e.BirthTime = 1234.5678;
    e.AgeStage = "adult";
    e.ParentUUID = "mother";
    e.LastBreedTime = 99;
    return e;
  }

  // The loaded entity of `uuid`.
  std::optional<store::EcoEntity> Loaded(const std::string& uuid) {
    // Reads the whole table and picks one record, so a single row that made the load fail would
    // fail the test for the others as well.
    auto loaded = db_->LoadAllEntities();
    EXPECT_TRUE(loaded.ok()) << loaded.status().message();
    // The expectation above does not leave the function, so this return keeps a failed result from
    // being dereferenced.
    if (!loaded.ok()) return std::nullopt;
    for (store::EcoEntity& e : *loaded) {
      if (e.UUID == uuid) return e;
    }
    return std::nullopt;
  }
};

TEST_F(EntityPersistTest, RoundTripsWithAndWithoutHomeAndHerd) {
  store::EcoEntity plain = Entity("plain");
  store::EcoEntity full = Entity("full");
  // Tab and backslash have a meaning in COPY's text format, and quote and backslash in JSON, so
  // these tags have to survive both layers of escaping.
  full.Tags = std::vector<std::string>{"settler", "tab\there", "quote\"back\\slash"};
  full.AddonData = R"({"b": 1, "a": [true, null, "x\ny"]})";
  full.Home = store::HomeData{.X = 1.5,
                              .Y = -2,
                              .Z = 1e300,
                              .HomeType = "burrow",
                              .EstablishedTime = 77.25,
                              .MateUUID = "mate",
                              .State = "active",
                              .EntranceSize = "small"};
  full.Herd = store::HerdMembership{
      .HerdID = "herd-1", .Role = "leader", .HerdCenterX = -5, .HerdCenterZ = 6, .HerdSize = 7};
  ASSERT_TRUE(db_->FlushEntities({plain, full}).ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 2 entities"));
  // An absent home or herd is stored as SQL NULL, but absent tags are stored as the JSON value
  // null. The last field proves it, since concat_ws would have left out an SQL NULL.
  EXPECT_EQ(Value("SELECT concat_ws('|', home_data IS NULL, herd_data IS NULL, addon_data, tags) "
                  "FROM entities WHERE uuid='plain'"),
            "t|t|{}|null");

  std::optional<store::EcoEntity> loadedPlain = Loaded("plain");
  ASSERT_TRUE(loadedPlain.has_value());
  store::EcoEntity expectedPlain = plain;
  expectedPlain.AddonData = "{}";   // Empty addon data is stored as {}.
  expectedPlain.LastBreedTime = 0;  // Not stored.
  EXPECT_EQ(*loadedPlain, expectedPlain);

  std::optional<store::EcoEntity> loadedFull = Loaded("full");
  ASSERT_TRUE(loadedFull.has_value());
  EXPECT_EQ(loadedFull->Home, full.Home);
  EXPECT_EQ(loadedFull->Herd, full.Herd);
  EXPECT_EQ(loadedFull->Tags, full.Tags);
  // The database's own rendering of the JSON.
  EXPECT_EQ(loadedFull->AddonData, R"({"a": [true, null, "x\ny"], "b": 1})");
  EXPECT_EQ(loadedFull->X, full.X);
  EXPECT_EQ(loadedFull->Z, full.Z);
  EXPECT_EQ(loadedFull->Health, full.Health);
  EXPECT_EQ(loadedFull->BirthTime, full.BirthTime);
  EXPECT_EQ(loadedFull->LastBreedTime, 0);
}

TEST_F(EntityPersistTest, StoredNullsAndOddJsonLoadAsAbsent) {
  // Covers JSON null, an empty array and values of the wrong shape, such as numbers for tags or an
  // array for the home. They load as absent fields; the entity itself is kept and the load
  // succeeds.
  Sql(R"sql(INSERT INTO entities (uuid, species_id, x, y, z, tags, home_data, herd_data) VALUES
      ('null-json', 's', 0, 0, 0, 'null', 'null', 'null'),
      ('empty-tags', 's', 0, 0, 0, '[]', NULL, NULL),
      ('odd', 's', 0, 0, 0, '[1, 2]', '[1]', '"text"'))sql");
  for (const char* uuid : {"null-json", "empty-tags", "odd"}) {
    std::optional<store::EcoEntity> e = Loaded(uuid);
    ASSERT_TRUE(e.has_value()) << uuid;
    EXPECT_FALSE(e->Tags.has_value()) << uuid;
    EXPECT_FALSE(e->Home.has_value()) << uuid;
    EXPECT_FALSE(e->Herd.has_value()) << uuid;
  }
}

TEST_F(EntityPersistTest, AFlushReplacesTheTableAndAnEmptyOneEmptiesItSilently) {
  ASSERT_TRUE(db_->FlushEntities({Entity("a"), Entity("b"), Entity("c")}).ok());
  ASSERT_TRUE(db_->FlushEntities({Entity("b")}).ok());
  EXPECT_EQ(Value("SELECT string_agg(uuid, ',') FROM entities"), "b");
  // Drops the lines of the two earlier flushes, so the final check concerns the empty flush alone.
  logs_.Clear();
  ASSERT_TRUE(db_->FlushEntities({}).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "0");
  EXPECT_TRUE(logs_.Lines().empty());
}

// Two outcomes are told apart. Addon data the database would refuse is replaced by {} and the
// entity is kept; a bad uuid, species or tag drops the entity with a warning. Either way the flush
// succeeds for the rest.
TEST_F(EntityPersistTest, OneBadRecordNeverBlocksTheOthers) {
  store::EcoEntity badAddon = Entity("bad-addon");
  badAddon.AddonData = "{not json";
  store::EcoEntity nulEscape = Entity("nul-escape");
  // Valid JSON by its grammar, but PostgreSQL's jsonb type cannot hold a NUL character, so a plain
  // syntax check would let it through and the COPY would fail.
  nulEscape.AddonData = R"({"a":"\u0000"})";
  store::EcoEntity deep = Entity("deep");
  // Well-formed but nested 5000 levels deep; it too ends up stored as {}.
  deep.AddonData = std::string(5000, '[') + std::string(5000, ']');
  // The length 8 is given because building a string from the bare literal would stop at the NUL
  // and give the harmless uuid "nul".
  store::EcoEntity nulText = Entity(std::string("nul\0uuid", 8));
  store::EcoEntity badUtf8 = Entity("bad-utf8");
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  badUtf8.SpeciesID = "\xff\xfe";
  store::EcoEntity nulTag = Entity("nul-tag");
  nulTag.Tags = std::vector<std::string>{std::string("a\0b", 3)};
  ASSERT_TRUE(
      db_->FlushEntities({Entity("good"), badAddon, nulEscape, deep, nulText, badUtf8, nulTag})
          .ok());
  // Seven entities go in and four come out: the good one and the three whose addon data was
  // replaced.
  EXPECT_EQ(Value("SELECT string_agg(uuid || '=' || addon_data::text, ',' ORDER BY uuid) FROM "
                  "entities"),
            "bad-addon={},deep={},good={},nul-escape={}");
  EXPECT_TRUE(logs_.Contains(
      "Warning: entity \"bad-addon\" has addon data that is not valid JSON; stored as {}"));
  EXPECT_TRUE(logs_.Contains("Warning: entity \"nul\\x00uuid\" not stored"));
  EXPECT_TRUE(logs_.Contains("Warning: entity \"bad-utf8\" not stored"));
  EXPECT_TRUE(logs_.Contains("Warning: entity \"nul-tag\" not stored"));
}

TEST_F(EntityPersistTest, ManyRowsSpanSeveralCopyChunks) {
  std::vector<store::EcoEntity> entities;
  for (int i = 0; i < 5000; ++i) {
    store::EcoEntity e = Entity("e-" + std::to_string(i));
    // The padding alone adds up to 500,000 bytes over the 5000 rows, which keeps the COPY data
    // from fitting in one small buffer.
    e.AddonData = R"({"pad":")" + std::string(100, 'x') + R"("})";
    entities.push_back(e);
  }
  ASSERT_TRUE(db_->FlushEntities(entities).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "5000");
  auto loaded = db_->LoadAllEntities();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), 5000u);
}

TEST_F(EntityPersistTest, SaveUpsertsAndDeleteRemoves) {
  store::EcoEntity e = Entity("u");
  ASSERT_TRUE(db_->SaveEntity(e).ok());
  e.X = 99;
  // Creates a home with default values, so the second save also turns a NULL column into a JSON
  // object.
  e.Home.emplace();
  e.Home->State = "seeking";
  ASSERT_TRUE(db_->SaveEntity(e).ok());
  // The aggregates let one row report both the count and the values. A count of 1 shows that the
  // second save updated the row instead of adding one.
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), max(x), max(home_data->>'State')) FROM "
                  "entities"),
            "1|99|seeking");
  ASSERT_TRUE(db_->DeleteEntity("u").ok());
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "0");
}

TEST_F(EntityPersistTest, AFailedFlushKeepsThePreviousRows) {
  ASSERT_TRUE(db_->FlushEntities({Entity("kept")}).ok());
  // Two entities of one uuid violate the key: the COPY fails as a whole.
  EXPECT_FALSE(db_->FlushEntities({Entity("dup"), Entity("dup")}).ok());
  // Emptying the table and copying the new rows must stand or fall together; otherwise the failed
  // COPY would leave the table empty.
  EXPECT_EQ(Value("SELECT string_agg(uuid, ',') FROM entities"), "kept");
}

// After a failed load the caller's entities may not reflect the table, and a flush replaces the
// whole table, so flushing then could wipe good rows.
TEST_F(EntityPersistTest, AFailedLoadBlocksFlushesUntilALoadSucceeds) {
  ASSERT_TRUE(db_->FlushEntities({Entity("stored")}).ok());
  // Renaming a column makes the load fail without touching the stored row.
  Sql("ALTER TABLE entities RENAME COLUMN tags TO tags_away");
  EXPECT_FALSE(db_->LoadAllEntities().ok());
  // The column is put back before the flush, so the refusal comes from the guard and not from a
  // missing column.
  Sql("ALTER TABLE entities RENAME COLUMN tags_away TO tags");
  // An empty flush is the most destructive case: had it been let through, the stored row would be
  // gone.
  util::Status refused = db_->FlushEntities({});
  EXPECT_EQ(refused.code(), util::StatusCode::kFailedPrecondition) << refused.message();
  EXPECT_EQ(Value("SELECT count(*) FROM entities"), "1");
  ASSERT_TRUE(db_->LoadAllEntities().ok());
  // The same call that was refused above succeeds now, so the successful load is what lifted the
  // guard.
  EXPECT_TRUE(db_->FlushEntities({}).ok());
  // A purge also lifts the guard: the tables then match the emptied stores.
  Sql("ALTER TABLE entities RENAME COLUMN tags TO tags_away");
  EXPECT_FALSE(db_->LoadAllEntities().ok());
  Sql("ALTER TABLE entities RENAME COLUMN tags_away TO tags");
  ASSERT_TRUE(db_->PurgeAll().ok());
  EXPECT_TRUE(db_->FlushEntities({Entity("after-purge")}).ok());
}

}  // namespace
}  // namespace fernmarch::persist
