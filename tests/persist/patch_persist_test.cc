// Habitat patches through the database.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "migrated_db.h"

namespace fernmarch::persist {
namespace {

using PatchPersistTest = MigratedDb;

// Builds the sample the tests in this file flush. The doubles in the maps are picked to expose
// narrowing: 41.123456789012345 and 1e-300 survive only if they stay 64-bit throughout. The three
// float averages are exact in binary, so they can be compared without rounding, while 0.3 and
// 100.1 are not.
simulation::HabitatPatch Patch(const std::string& id) {
  simulation::HabitatPatch p;
  p.ID = id;
  p.HabitatType = simulation::HabitatType{.TempBand = 2, .RainBand = 2, .VegBand = 3};
  // The last chunk holds both ends of the 32-bit range, so a narrower type or a float in the path
  // would change it.
  p.Chunks = {{3, -7}, {4, -7}, {INT32_MIN, INT32_MAX}};
  p.AvgTemperature = 12.25f;
  p.AvgRainfall = 0.5f;
  p.AvgForest = 0.75f;
  p.Populations["testmod:hare"] = 41.123456789012345;
  p.Populations["testmod:fox"] = 1e-300;
  p.CarryingCaps["testmod:hare"] = 50;
  p.HuntingPressure["testmod:hare"] = 0.125;
  p.Neighbors = {{.TargetPatchID = "patch-0002", .BorderLength = 3, .Permeability = 0.9}};
  p.ExploredFraction = 0.3;
  p.LastTickTime = 100.1;
  return p;
}

TEST_F(PatchPersistTest, RoundTripsWithFullPrecisionInsideTheJsonColumns) {
  const simulation::HabitatPatch p = Patch("patch-0001");
  ASSERT_TRUE(db_->FlushPatches({p}).ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 1 patches"));
  // Compares the stored text itself, so a writer and a reader that share the same mistake cannot
  // hide it. The bands 2, 2 and 3 become one hyphenated name.
  EXPECT_EQ(Value("SELECT concat_ws('|', habitat_type, chunks::text) FROM patches"),
            "temperate-moderate-forest|[[3, -7], [4, -7], [-2147483648, 2147483647]]");
  auto loaded = db_->LoadAllPatches();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  const simulation::HabitatPatch& q = loaded->front();
  EXPECT_EQ(q.ID, p.ID);
  EXPECT_EQ(q.HabitatType, p.HabitatType);
  EXPECT_EQ(q.Chunks, p.Chunks);
  EXPECT_EQ(q.AvgTemperature, p.AvgTemperature);
  EXPECT_EQ(q.Populations, p.Populations);
  EXPECT_EQ(q.CarryingCaps, p.CarryingCaps);
  EXPECT_EQ(q.HuntingPressure, p.HuntingPressure);
  EXPECT_EQ(q.Neighbors, p.Neighbors);
  // REAL columns: the 32-bit value nearest to what was flushed.
  EXPECT_EQ(q.LastTickTime, static_cast<double>(static_cast<float>(100.1)));
  EXPECT_EQ(q.ExploredFraction, static_cast<double>(static_cast<float>(0.3)));
}

// Each damaged value costs its own field and not the row: a type name with two parts instead of
// three, a chunk with one coordinate, a population that is a string, and a JSON null for the
// neighbours.
TEST_F(PatchPersistTest, NullsOddJsonAndUnknownTypesLoadEmpty) {
  Sql(R"sql(INSERT INTO patches (id, habitat_type, chunks, populations, neighbors,
      hunting_pressure) VALUES
      ('patch-0009', 'temperate-moderate', '[[1]]', '{"a": "x"}', 'null', '{}'))sql");
  auto loaded = db_->LoadAllPatches();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  const simulation::HabitatPatch& p = loaded->front();
  EXPECT_EQ(p.HabitatType, simulation::HabitatType{});
  EXPECT_TRUE(p.Chunks.empty());
  EXPECT_TRUE(p.Populations.empty());
  EXPECT_TRUE(p.Neighbors.empty());
  EXPECT_TRUE(p.HuntingPressure.empty());
}

TEST_F(PatchPersistTest, ANonFiniteOrUnstorableValueNeverFailsTheFlush) {
  simulation::HabitatPatch odd = Patch("patch-0002");
  odd.Populations["nan"] = std::nan("");
  odd.CarryingCaps["inf"] = std::numeric_limits<double>::infinity();
  // The explicit length 6 keeps the zero byte in the id; without it the string would end at "nul".
  // PostgreSQL text cannot hold that character.
  odd.HuntingPressure[std::string("nul\0id", 6)] = 1;
  odd.Neighbors.push_back({.TargetPatchID = "patch-0003",
                           .BorderLength = 1,
                           .Permeability = -std::numeric_limits<double>::infinity()});
  ASSERT_TRUE(db_->FlushPatches({Patch("patch-0001"), odd}).ok());
  auto loaded = db_->LoadAllPatches();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  for (const simulation::HabitatPatch& p : *loaded) {
    // Rows are matched by id because the test does not rely on a load order.
    if (p.ID != "patch-0002") continue;
    EXPECT_FALSE(p.Populations.contains("nan"));
    EXPECT_TRUE(p.Populations.contains("testmod:hare"));
    EXPECT_FALSE(p.CarryingCaps.contains("inf"));
    // Only the sample's hare entry is left, as the id with the zero byte was dropped.
    EXPECT_EQ(p.HuntingPressure.size(), 1u);
    // The neighbour with the infinite permeability is kept, unlike the map entries; what its
    // permeability loads as is not checked here.
    EXPECT_EQ(p.Neighbors.size(), 2u);
  }
}

// A flush replaces the whole table, so an empty list is a valid request to clear it and not a call
// to skip.
TEST_F(PatchPersistTest, FlushingNoneEmptiesTheTableAndSaysSo) {
  ASSERT_TRUE(db_->FlushPatches({Patch("patch-0001"), Patch("patch-0002")}).ok());
  ASSERT_TRUE(db_->FlushPatches({}).ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 0 patches"));
  EXPECT_EQ(Value("SELECT count(*) FROM patches"), "0");
  // A failing insert (a repeated id) rolls the flush back.
  ASSERT_TRUE(db_->FlushPatches({Patch("patch-0001")}).ok());
  EXPECT_FALSE(db_->FlushPatches({Patch("patch-0005"), Patch("patch-0005")}).ok());
  // The surviving patch-0001 shows that removing the old rows and inserting the new ones share one
  // transaction.
  EXPECT_EQ(Value("SELECT string_agg(id, ',') FROM patches"), "patch-0001");
}

}  // namespace
}  // namespace fernmarch::persist
