// Species configurations through the database.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "migrated_db.h"

namespace fernmarch::persist {
namespace {

using SpeciesPersistTest = MigratedDb;

// Looks a record up by id, so the tests do not depend on the load order. It returns a copy, or
// nothing, which the callers assert on before reading any field.
std::optional<SpeciesRecord> Find(const std::vector<SpeciesRecord>& records,
                                  const std::string& id) {
  for (const SpeciesRecord& r : records) {
    if (r.Params.SpeciesID == id) return r;
  }
  return std::nullopt;
}

// Settings that are not set stay out of the JSON, but the twelve seasons are written even when all
// are 0. The leading bar shows that the code column holds an empty string: concat_ws would skip a
// NULL together with its separator.
TEST_F(SpeciesPersistTest, ABareSpeciesStoresOnlyItsSeasons) {
  simulation::SpeciesParams params;
  params.SpeciesID = "mod:bare";
  ASSERT_TRUE(db_->SaveSpeciesConfig(params, {}, "").ok());
  EXPECT_EQ(Value("SELECT concat_ws('|', vs_entity_code, config_json::text) FROM species_config"),
            "|{\"seasonal_presence\": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}");
}

// Saves one species twice and loads it, to show that the second save updates the row and that
// settings outside the plain columns survive.
TEST_F(SpeciesPersistTest, CodesPredationAndOwnerRoundTrip) {
  simulation::SpeciesParams params;
  params.SpeciesID = "mod:fox";
  params.GrowthRate = 0.05;
  params.CarryingCap = 12;
  params.MinPop = 1;
  params.MaxPop = 40;
  params.SeasonalPresence = {1, 1, 1.5, 2, 2, 1, 1, 0.5, 0.5, 0.25, 0, 0};
  params.PreysOn = {{.PreySpeciesID = "mod:hare",
                     .AttackRate = 0.1,
                     .HandlingTime = 0.2,
                     .ConversionEfficiency = 0.3}};
  params.PredationVulnerability = 0.4;
  params.Climate = simulation::ClimateRange{.MinTemp = -5};
  const std::vector<simulation::WeightedCode> codes = {{"game:fox-red", 2}, {"game:fox-grey", 1}};
  ASSERT_TRUE(db_->SaveSpeciesConfig(params, codes, "mod").ok());
  // Changed between the saves, so the load below can tell an update from an insert that was
  // ignored.
  params.GrowthRate = 0.06;
  ASSERT_TRUE(db_->SaveSpeciesConfig(params, codes, "mod").ok());  // Saved again: one row.
  // The column holds only the first code of the list; the second code and the weights must come
  // back by another way, which the comparison of VsCodes checks.
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), max(vs_entity_code)) FROM species_config"),
            "1|game:fox-red");

  auto loaded = db_->LoadAllSpeciesConfigs();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(logs_.Contains("Persist: loaded 1 species configs"));
  std::optional<SpeciesRecord> fox = Find(*loaded, "mod:fox");
  ASSERT_TRUE(fox.has_value());
  EXPECT_EQ(fox->VsCodes, codes);
  EXPECT_EQ(fox->OwnerModId, "mod");
  EXPECT_EQ(fox->Params.GrowthRate, 0.06);
  EXPECT_EQ(fox->Params.MaxPop, 40);
  EXPECT_EQ(fox->Params.SeasonalPresence, params.SeasonalPresence);
  EXPECT_EQ(fox->Params.PreysOn, params.PreysOn);
  EXPECT_EQ(fox->Params.PredationVulnerability, 0.4);
  // Not stored: returns with the next handshake.
  EXPECT_FALSE(fox->Params.Climate.has_value());
}

// Rows with incomplete or mistyped settings still load, each with whatever could be read.
TEST_F(SpeciesPersistTest, StoredRowsOfOtherShapesLoadWhatTheyCan) {
  Sql(R"sql(INSERT INTO species_config (species_id, vs_entity_code, growth_rate, config_json) VALUES
      ('a:empty', 'code-x', 0.5, '{}'),
      ('a:short', '', 0, '{"seasonal_presence": [1, 2], "owner_mod_id": "a"}'),
      ('a:wrong', 'code-y', 0, '{"seasonal_presence": "spring"}'))sql");
  auto loaded = db_->LoadAllSpeciesConfigs();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 3u);
  std::optional<SpeciesRecord> empty = Find(*loaded, "a:empty");
  ASSERT_TRUE(empty.has_value());
  // With no code list in the JSON, the code column supplies a single code of weight 1.
  EXPECT_EQ(empty->VsCodes, (std::vector<simulation::WeightedCode>{{"code-x", 1.0f}}));
  EXPECT_EQ(empty->Params.SeasonalPresence, (std::array<double, 12>{}));
  EXPECT_EQ(empty->Params.GrowthRate, 0.5);
  std::optional<SpeciesRecord> shortOne = Find(*loaded, "a:short");
  ASSERT_TRUE(shortOne.has_value());
  // A short list fills the first months and leaves the rest at 0.
  EXPECT_EQ(shortOne->Params.SeasonalPresence[1], 2);
  EXPECT_EQ(shortOne->Params.SeasonalPresence[2], 0);
  EXPECT_EQ(shortOne->OwnerModId, "a");
  // An empty code column gives no codes at all, not one code with an empty name.
  EXPECT_TRUE(shortOne->VsCodes.empty());
  std::optional<SpeciesRecord> wrong = Find(*loaded, "a:wrong");
  ASSERT_TRUE(wrong.has_value());
  // The expected text stops after the colon because the parser's own message follows, and the test
  // does not fix its wording. The species is kept and falls back to its code column.
  EXPECT_TRUE(logs_.Contains("Warning: failed to unmarshal config_json for a:wrong: "));
  EXPECT_EQ(wrong->VsCodes, (std::vector<simulation::WeightedCode>{{"code-y", 1.0f}}));
}

// JSON has no way to write infinity. The whole save is refused here, whereas a patch flush drops
// the bad map entry and goes on.
TEST_F(SpeciesPersistTest, ANonFiniteFigureInTheSettingsIsRefusedAndNothingWritten) {
  simulation::SpeciesParams params;
  params.SpeciesID = "mod:odd";
  params.PredationVulnerability = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(db_->SaveSpeciesConfig(params, {}, "").ok());
  EXPECT_EQ(Value("SELECT count(*) FROM species_config"), "0");
}

// A stored species holding a number a handshake would refuse (written by
// hand or by an older server) is left out with a line naming it and the
// field; the species beside it load.
TEST_F(SpeciesPersistTest, StoredSpeciesWithUnusableNumbersAreLeftOut) {
  // PostgreSQL accepts 'Infinity' and 'NaN' in floating-point columns, so such rows can exist. The
  // weight 1e39 is finite as a double but exceeds the 32-bit maximum of about 3.4e38, so it turns
  // infinite on loading. The row a:edge marks the limits: 0 is allowed where "at least 0" applies,
  // and a negative vulnerability is not refused.
  Sql(R"sql(INSERT INTO species_config (species_id, vs_entity_code, growth_rate, carrying_cap,
      min_pop, max_pop, config_json) VALUES
      ('a:fine', 'code-a', 0.1, 50, 2, 100, '{}'),
      ('a:boundless', 'code-b', 'Infinity', 50, 2, 100, '{}'),
      ('a:undefined', 'code-c', 0.1, 'NaN', 2, 100, '{}'),
      ('a:negative', 'code-d', 0.1, 50, 2, -1, '{}'),
      ('a:heavy', '', 0.1, 50, 2, 100, '{"vs_codes": [{"code": "code-e", "weight": 1e39}]}'),
      ('a:edge', 'code-f', 0.1, 0, 0, 0, '{"predation_vulnerability": -3}'))sql");
  auto loaded = db_->LoadAllSpeciesConfigs();
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  std::vector<std::string> ids;
  for (const SpeciesRecord& record : *loaded) ids.push_back(record.Params.SpeciesID);
  // Sorted because the order of the loaded rows is not part of the check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a:edge", "a:fine"}));
  // The count is of the species accepted, not of the six rows stored.
  EXPECT_TRUE(logs_.Contains("Persist: loaded 2 species configs"));
  // The messages name the fields as population.base_carrying_capacity and the like, not by their
  // column names, and give the offending value with its rule.
  const char* kRefusals[] = {
      "Warning: refused stored species \"a:boundless\": population.growth_rate is +Inf "
      "(must be finite)",
      "Warning: refused stored species \"a:undefined\": population.base_carrying_capacity is "
      "NaN (must be finite, at least 0)",
      "Warning: refused stored species \"a:negative\": population.max_population is -1 "
      "(must be finite, at least 0)",
      "Warning: refused stored species \"a:heavy\": vs_entity_codes[0].weight is +Inf "
      "(must be finite)",
  };
  for (const char* line : kRefusals) EXPECT_EQ(logs_.CountContaining(line), 1) << line;
  // Together with the four single matches above, this rules out a refusal of any other species.
  EXPECT_EQ(logs_.CountContaining("refused stored species"), 4);
}

}  // namespace
}  // namespace fernmarch::persist
