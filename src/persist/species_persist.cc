// Species configurations: table `species_config`, one row upserted per
// registered species.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"
#include "simulation/species_check.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace fernmarch::persist {
namespace {

// config_json: the seasonal factors always; prey, vulnerability, codes and
// owner only when present. Fails on a non-finite number, which JSON cannot
// carry.
util::StatusOr<std::string> SpeciesExtrasJson(const simulation::SpeciesParams& params,
                                              const std::vector<simulation::WeightedCode>& codes,
                                              const std::string& ownerModId) {
  util::JsonWriter json;
  json.BeginObject().Key("seasonal_presence").BeginArray();
  // The factors are stored by position, and DecodeExtras reads them back by index, so their order
  // must not change.
  for (const double factor : params.SeasonalPresence) json.Double(factor);
  json.EndArray();
  if (!params.PreysOn.empty()) {
    json.Key("preys_on").BeginArray();
    for (const simulation::PredationParams& prey : params.PreysOn) {
      json.BeginObject()
          .Key("prey_species_id")
          .String(prey.PreySpeciesID)
          .Key("attack_rate")
          .Double(prey.AttackRate)
          .Key("handling_time")
          .Double(prey.HandlingTime)
          .Key("conversion_efficiency")
          .Double(prey.ConversionEfficiency)
          .EndObject();
    }
    json.EndArray();
  }
  // Zero can be left out because Number reads a missing key as 0, so the value survives a save and
  // a load.
  if (params.PredationVulnerability != 0) {
    json.Key("predation_vulnerability").Double(params.PredationVulnerability);
  }
  if (!codes.empty()) {
    json.Key("vs_codes").BeginArray();
    for (const simulation::WeightedCode& code : codes) {
      json.BeginObject().Key("code").String(code.Code).Key("weight").Float(code.Weight).EndObject();
    }
    json.EndArray();
  }
  if (!ownerModId.empty()) json.Key("owner_mod_id").String(ownerModId);
  json.EndObject();
  return json.Finish();
}

// A missing key, a null and a value of another type such as "5" all read as 0, so a caller cannot
// tell them from a stored zero.
double Number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// `value` as a float; beyond the float range an infinity of its sign (which
// the species check then refuses) rather than an undefined conversion.
float ToFloat(double value) {
  // The comparison is made in double, before narrowing: 1e39 exceeds the largest float, about
  // 3.4e38, and becomes infinity.
  if (std::abs(value) > std::numeric_limits<float>::max()) {
    const float inf = std::numeric_limits<float>::infinity();
    return value > 0 ? inf : -inf;
  }
  return static_cast<float>(value);
}

// Fills the record from config_json; false when the text is not an object of
// the expected shape (the record then keeps the column values only).
bool DecodeExtras(std::string_view text, SpeciesRecord& record) {
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return false;
  // Decoding works on a copy that replaces the record only at the end, so a return of false
  // halfway through leaves no partly filled lists behind.
  SpeciesRecord decoded = record;
  if (auto it = json.find("seasonal_presence"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    // Bounded by both sizes: extra stored factors are ignored, and missing ones keep the record's
    // present values. With three stored factors, only indexes 0 to 2 are set.
    for (size_t i = 0; i < it->size() && i < decoded.Params.SeasonalPresence.size(); ++i) {
      const nlohmann::json& factor = (*it)[i];
      // A null factor counts as 0, but a text or an object rejects the whole config.
      if (!factor.is_number() && !factor.is_null()) return false;
      decoded.Params.SeasonalPresence[i] = factor.is_number() ? factor.get<double>() : 0;
    }
  }
  if (auto it = json.find("preys_on"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const nlohmann::json& prey : *it) {
      if (!prey.is_object()) return false;
      // The entry is added before its fields are read, so prey without a usable id still takes a
      // place in the list, with the id at its default.
      simulation::PredationParams& p = decoded.Params.PreysOn.emplace_back();
      if (auto id = prey.find("prey_species_id"); id != prey.end() && id->is_string()) {
        p.PreySpeciesID = id->get<std::string>();
      }
      p.AttackRate = Number(prey, "attack_rate");
      p.HandlingTime = Number(prey, "handling_time");
      p.ConversionEfficiency = Number(prey, "conversion_efficiency");
    }
  }
  decoded.Params.PredationVulnerability = Number(json, "predation_vulnerability");
  if (auto it = json.find("vs_codes"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const nlohmann::json& code : *it) {
      if (!code.is_object()) return false;
      simulation::WeightedCode& c = decoded.VsCodes.emplace_back();
      if (auto name = code.find("code"); name != code.end() && name->is_string()) {
        c.Code = name->get<std::string>();
      }
      // The weight is read as a double and narrowed through ToFloat, so a huge number arrives as
      // an infinity that the later check can see.
      c.Weight = ToFloat(Number(code, "weight"));
    }
  }
  if (auto it = json.find("owner_mod_id"); it != json.end() && it->is_string()) {
    decoded.OwnerModId = it->get<std::string>();
  }
  record = std::move(decoded);
  return true;
}

}  // namespace

util::Status DB::SaveSpeciesConfig(const simulation::SpeciesParams& params,
                                   const std::vector<simulation::WeightedCode>& codes,
                                   const std::string& ownerModId) {
  // The JSON is built before a connection is taken, so a number it cannot carry fails the save
  // without touching the pool.
  util::StatusOr<std::string> extras = SpeciesExtrasJson(params, codes, ownerModId);
  if (!extras.ok()) return extras.status();
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // Inserts the species or overwrites its row, with $2 to $7 serving both branches. The first code
  // also goes into vs_entity_code, which loading falls back on when config_json has no codes. The
  // owner travels only inside config_json; the owner_mod_id column is not written here.
  return conn->Exec(
      "INSERT INTO species_config (species_id, vs_entity_code, growth_rate, carrying_cap, "
      "min_pop, max_pop, config_json) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (species_id) DO "
      "UPDATE SET vs_entity_code=$2, growth_rate=$3, carrying_cap=$4, min_pop=$5, max_pop=$6, "
      "config_json=$7",
      PgParams()
          .Text(params.SpeciesID)
          .Text(codes.empty() ? "" : codes.front().Code)
          .Double(params.GrowthRate)
          .Double(params.CarryingCap)
          .Double(params.MinPop)
          .Double(params.MaxPop)
          .Text(std::move(*extras)));
}

// Treats bad rows in three ways. An unreadable column fails the whole load, an unusable
// config_json is logged and the column values are kept, and a species that fails the check is
// logged and left out.
util::StatusOr<std::vector<SpeciesRecord>> DB::LoadAllSpeciesConfigs() {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  util::StatusOr<PgResult> result = conn->Query(
      "SELECT species_id, vs_entity_code, growth_rate, carrying_cap, min_pop, max_pop, "
      "config_json FROM species_config");
  if (!result.ok()) return result.status();
  std::vector<SpeciesRecord> records;
  for (int r = 0; r < result->Rows(); ++r) {
    PgResult::Row row = result->RowAt(r);
    SpeciesRecord record;
    record.Params.SpeciesID = row.Text(0);
    const std::string vsCode(row.Text(1));
    record.Params.GrowthRate = row.Double(2);
    record.Params.CarryingCap = row.Double(3);
    record.Params.MinPop = row.Double(4);
    record.Params.MaxPop = row.Double(5);
    const std::string_view config = row.Text(6);
    if (!row.status().ok()) return row.status();
    // An empty object is the column's default and means that there are no extras, so it is skipped
    // without a warning.
    if (!config.empty() && config != "{}" && !DecodeExtras(config, record)) {
      logger_.Logf("Warning: failed to unmarshal config_json for {}: not a species settings object",
                   record.Params.SpeciesID);
    }
    // Runs after decoding, so codes from config_json win. Otherwise a non-empty vs_entity_code
    // becomes a single code of weight 1.
    if (record.VsCodes.empty() && !vsCode.empty()) {
      record.VsCodes.push_back(simulation::WeightedCode{.Code = vsCode, .Weight = 1.0f});
    }
    // A row written by hand or by an older server may hold what a handshake
    // refuses (an infinity, a negative capacity): such a species is left out,
    // as the handshake would leave it out, and the others load.
    if (const std::optional<simulation::SpeciesFieldProblem> problem =
            simulation::CheckSpeciesParams(record.Params, record.VsCodes)) {
      logger_.Logf("Warning: refused stored species {}: {} is {} (must be {})",
                   util::Quote(record.Params.SpeciesID), problem->field, problem->value,
                   problem->range);
      continue;
    }
    records.push_back(std::move(record));
  }
  // Counts only the accepted species; refused rows are not included.
  logger_.Logf("Persist: loaded {} species configs", records.size());
  return records;
}

}  // namespace fernmarch::persist
