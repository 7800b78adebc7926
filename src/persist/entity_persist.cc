// Entities: table `entities`, written as a whole by one COPY per flush.

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"
#include "persist/storable.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace fernmarch::persist {
namespace {

// This order is a contract: the slots filled in BuildValues, the row indexes in LoadAllEntities
// and the placeholders in SaveEntity all follow it. Slot i is placeholder i+1, so addon_data is
// v[9] and $10. A new column has to be added in all of these places and in kColumnCount.
constexpr char kColumns[] =
    "uuid, species_id, owner_mod_id, x, y, z, sim_state, health, saturation, addon_data, tags, "
    "vs_code, birth_time, age_stage, parent_uuid, home_data, herd_data";
constexpr int kColumnCount = 17;

// The 17 column values of one entity in column order, as text; none is NULL.
using EntityValues = std::array<std::optional<std::string>, kColumnCount>;

// An absent list becomes the JSON text "null", not SQL NULL, and DecodeTags turns that text back
// into no list. A present but empty list is written as [] and also comes back as no list.
std::string TagsJson(const store::BoxedOptional<store::EcoEntity::TagList>& tags) {
  if (!tags.has_value()) return "null";
  util::JsonWriter json;
  json.BeginArray();
  for (const std::string& tag : *tags) json.String(tag);
  json.EndArray();
  return FinishOr(json, "null");
}

// None (stored as NULL) when a number cannot be written as JSON.
std::optional<std::string> HomeJson(const store::HomeData& home) {
  util::JsonWriter json;
  json.BeginObject()
      .Key("X")
      .Double(home.X)
      .Key("Y")
      .Double(home.Y)
      .Key("Z")
      .Double(home.Z)
      .Key("HomeType")
      .String(home.HomeType)
      .Key("EstablishedTime")
      .Double(home.EstablishedTime)
      .Key("MateUUID")
      .String(home.MateUUID)
      .Key("State")
      .String(home.State)
      .Key("EntranceSize")
      .String(home.EntranceSize)
      .EndObject();
  // Finish reports a value the writer could not express. Returning none leaves the column NULL, so
  // the entity is still stored, only without its home.
  util::StatusOr<std::string> text = json.Finish();
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// Fails the same way as HomeJson: none becomes NULL, and the entity loads again without a herd.
// The key names must match those DecodeHerd looks up.
std::optional<std::string> HerdJson(const store::HerdMembership& herd) {
  util::JsonWriter json;
  json.BeginObject()
      .Key("HerdID")
      .String(herd.HerdID)
      .Key("Role")
      .String(herd.Role)
      .Key("HerdCenterX")
      .Double(herd.HerdCenterX)
      .Key("HerdCenterZ")
      .Double(herd.HerdCenterZ)
      .Key("HerdSize")
      .Int(herd.HerdSize)
      .EndObject();
  util::StatusOr<std::string> text = json.Finish();
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// Whether every text of the entity can be stored (see StorableText); an
// entity holding one the database refuses is left out rather than failing
// the whole COPY.
bool TextsStorable(const store::EcoEntity& e) {
  // AddonData is not in this list because BuildValues tests it separately and can replace it,
  // whereas a bad text here drops the entity. Tags, home and herd texts use StorableInJson since
  // they end up inside JSON columns.
  for (const std::string* text :
       {&e.UUID, &e.SpeciesID, &e.OwnerModID, &e.SimState, &e.VsCode, &e.AgeStage, &e.ParentUUID}) {
    if (!StorableText(*text)) return false;
  }
  if (e.Tags.has_value()) {
    for (const std::string& tag : *e.Tags) {
      if (!StorableInJson(tag)) return false;
    }
  }
  if (e.Home.has_value()) {
    for (const std::string* text :
         {&e.Home->HomeType, &e.Home->MateUUID, &e.Home->State, &e.Home->EntranceSize}) {
      if (!StorableInJson(*text)) return false;
    }
  }
  if (e.Herd.has_value()) {
    if (!StorableInJson(e.Herd->HerdID) || !StorableInJson(e.Herd->Role)) return false;
  }
  return true;
}

// The values of one entity, shared by the COPY rows and the upsert. Returns
// none (with a warning) for an entity the database cannot store; addon data
// that is not storable JSON becomes "{}" with a warning, so that one bad
// record never blocks the others.
std::optional<EntityValues> BuildValues(const store::EcoEntity& e, util::Logger& logger) {
  if (!TextsStorable(e)) {
    logger.Logf("Warning: entity {} not stored: it holds text the database cannot store",
                util::Quote(e.UUID));
    return std::nullopt;
  }
  // Empty addon data counts as an empty object, so it does not trigger the warning below.
  std::string addon = e.AddonData.empty() ? "{}" : e.AddonData;
  if (!StorableJson(addon)) {
    logger.Logf("Warning: entity {} has addon data that is not valid JSON; stored as {{}}",
                util::Quote(e.UUID));
    addon = "{}";
  }
  EntityValues v;
  v[0] = e.UUID;
  v[1] = e.SpeciesID;
  v[2] = e.OwnerModID;
  v[3] = PgDouble(e.X);
  v[4] = PgDouble(e.Y);
  v[5] = PgDouble(e.Z);
  v[6] = e.SimState;
  v[7] = PgFloat(e.Health);
  v[8] = PgFloat(e.Saturation);
  v[9] = std::move(addon);
  v[10] = TagsJson(e.Tags);
  v[11] = e.VsCode;
  v[12] = PgDouble(e.BirthTime);
  v[13] = e.AgeStage;
  v[14] = e.ParentUUID;
  // A slot left unset is the NULL marker for both writers: AppendCopyRow emits \N for it and
  // SaveEntity binds a null parameter.
  if (e.Home.has_value()) v[15] = HomeJson(*e.Home);
  if (e.Herd.has_value()) v[16] = HerdJson(*e.Herd);
  return v;
}

// Writes one line of COPY text format: columns separated by tabs, the row ended by a newline.
// Values go through AppendCopyText, but the NULL marker \N is appended raw, since the server
// recognises it only in that exact form.
void AppendCopyRow(std::string& out, const EntityValues& values) {
  for (int i = 0; i < kColumnCount; ++i) {
    if (i > 0) out.push_back('\t');
    if (values[i].has_value()) {
      AppendCopyText(out, *values[i]);
    } else {
      out += "\\N";
    }
  }
  out.push_back('\n');
}

// A missing key or a value of another type gives 0. Integers count as numbers too, so both 5 and
// 5.0 are read.
double NumberOr0(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

std::string StringOrEmpty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A decoded home record; none for JSON null or anything not an object.
std::optional<store::HomeData> DecodeHome(std::string_view text) {
  // The last two arguments mean no callback and no exceptions: malformed text yields a discarded
  // value, which is not an object and so ends in the return below.
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  // Fields are read one by one, so a record with a missing or mistyped key still decodes, with 0
  // or an empty string in that place.
  store::HomeData home;
  home.X = NumberOr0(json, "X");
  home.Y = NumberOr0(json, "Y");
  home.Z = NumberOr0(json, "Z");
  home.HomeType = StringOrEmpty(json, "HomeType");
  home.EstablishedTime = NumberOr0(json, "EstablishedTime");
  home.MateUUID = StringOrEmpty(json, "MateUUID");
  home.State = StringOrEmpty(json, "State");
  home.EntranceSize = StringOrEmpty(json, "EntranceSize");
  return home;
}

std::optional<store::HerdMembership> DecodeHerd(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  store::HerdMembership herd;
  herd.HerdID = StringOrEmpty(json, "HerdID");
  herd.Role = StringOrEmpty(json, "Role");
  herd.HerdCenterX = NumberOr0(json, "HerdCenterX");
  herd.HerdCenterZ = NumberOr0(json, "HerdCenterZ");
  auto size = json.find("HerdSize");
  // HerdSize must be a JSON integer within int32 range; otherwise the field keeps its default. For
  // example, 3.5 is not an integer, and 3000000000 exceeds INT32_MAX, so neither is narrowed.
  if (size != json.end() && size->is_number_integer()) {
    const int64_t n = size->get<int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) herd.HerdSize = static_cast<int32_t>(n);
  }
  return herd;
}

// Tags from their JSON text: a list of strings; null, [] and anything that
// does not decode give no list.
std::optional<std::vector<std::string>> DecodeTags(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_array() || json.empty()) return std::nullopt;
  std::vector<std::string> tags;
  tags.reserve(json.size());
  for (const nlohmann::json& tag : json) {
    // One element that is not a string discards the whole list: ["a", 1] gives none, not ["a"].
    if (!tag.is_string()) return std::nullopt;
    tags.push_back(tag.get<std::string>());
  }
  return tags;
}

}  // namespace

util::StatusOr<std::vector<store::EcoEntity>> DB::LoadAllEntities() {
  // The work sits in a lambda so that each early return, from a missing connection to an
  // unreadable row, passes through loaded() below. A plain return from the method would skip the
  // guard bit, and a later flush could then replace rows that were never read.
  auto load = [&]() -> util::StatusOr<std::vector<store::EcoEntity>> {
    util::StatusOr<PgConnection> conn = pool_->Acquire();
    if (!conn.ok()) return conn.status();
    util::StatusOr<PgResult> result = conn->Query(fmt::format("SELECT {} FROM entities", kColumns));
    if (!result.ok()) return result.status();
    std::vector<store::EcoEntity> entities;
    entities.reserve(static_cast<size_t>(result->Rows()));
    for (int r = 0; r < result->Rows(); ++r) {
      PgResult::Row row = result->RowAt(r);
      store::EcoEntity& e = entities.emplace_back();
      e.UUID = row.Text(0);
      e.SpeciesID = row.Text(1);
      e.OwnerModID = row.Text(2);
      e.X = row.Double(3);
      e.Y = row.Double(4);
      e.Z = row.Double(5);
      e.SimState = row.Text(6);
      e.Health = row.Float(7);
      e.Saturation = row.Float(8);
      e.AddonData = row.Text(9);
      if (!row.Text(10).empty()) e.Tags = DecodeTags(row.Text(10));
      e.VsCode = row.Text(11);
      e.BirthTime = row.Double(12);
      e.AgeStage = row.Text(13);
      e.ParentUUID = row.Text(14);
      if (!row.IsNull(15)) e.Home = DecodeHome(row.Text(15));
      if (!row.IsNull(16)) e.Herd = DecodeHerd(row.Text(16));
      // Checked once after all columns of the row. One bad row fails the entire load, because a
      // partial list would count as loaded and the next flush would delete the rows it lacks.
      if (!row.status().ok()) return row.status();
    }
    return entities;
  };
  return loaded(kEntities, load());
}

util::Status DB::FlushEntities(const std::vector<store::EcoEntity>& entities) {
  // Tested before a connection is taken, so a refused flush never reaches the table.
  if (util::Status guard = mayFlush(kEntities, "entities"); !guard.ok()) return guard;
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // A lease given back inside a transaction is rolled back.
  if (util::Status status = conn->Exec("BEGIN"); !status.ok()) return status;
  // The delete and the COPY share one transaction, so other connections see the old rows until
  // COMMIT, and a failure in between keeps them.
  if (util::Status status = conn->Exec("DELETE FROM entities"); !status.ok()) return status;
  // With nothing to copy, the transaction commits right after the delete, which leaves the table
  // empty.
  if (entities.empty()) return conn->Exec("COMMIT");
  size_t next = 0;
  // The upsert's ON CONFLICT (uuid) needs a unique uuid, so two entities with the same one make
  // this COPY fail and the old table contents stay.
  util::Status copied = conn->CopyIn(
      fmt::format("COPY entities ({}) FROM STDIN", kColumns), [&](std::string& buffer) {
        // About a thousand rows per call keeps the buffer near its chunk size.
        for (int n = 0; n < 1024 && next < entities.size(); ++n, ++next) {
          if (std::optional<EntityValues> values = BuildValues(entities[next], logger_)) {
            AppendCopyRow(buffer, *values);
          }
        }
        // The call that returns false has usually just added the last rows, so its buffer counts
        // as well.
        return next < entities.size();
      });
  if (!copied.ok()) return copied;
  if (util::Status status = conn->Exec("COMMIT"); !status.ok()) return status;
  logger_.Logf("Persist: flushed {} entities", entities.size());
  return util::Status::Ok();
}

util::Status DB::SaveEntity(const store::EcoEntity& entity) {
  // Built before Acquire, so an entity that cannot be stored does not occupy a connection.
  std::optional<EntityValues> values = BuildValues(entity, logger_);
  if (!values.has_value()) {
    return util::InvalidArgumentError("the entity holds text the database cannot store");
  }
  PgParams params;
  // Parameters are positional, so a NULL column still has to be bound; leaving it out would shift
  // every later value by one placeholder.
  for (std::optional<std::string>& value : *values) {
    if (value.has_value()) {
      params.Text(std::move(*value));
    } else {
      params.Null();
    }
  }
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // Inserts the entity or, when its uuid exists, overwrites the other 16 columns. It touches a
  // single row, so it does not consult the flush guard.
  return conn->Exec(
      fmt::format("INSERT INTO entities ({}) VALUES "
                  "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17) "
                  "ON CONFLICT (uuid) DO UPDATE SET species_id=$2, owner_mod_id=$3, x=$4, "
                  "y=$5, z=$6, sim_state=$7, health=$8, saturation=$9, addon_data=$10, "
                  "tags=$11, vs_code=$12, birth_time=$13, age_stage=$14, parent_uuid=$15, "
                  "home_data=$16, herd_data=$17",
                  kColumns),
      params);
}

util::Status DB::DeleteEntity(const std::string& uuid) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // An unknown uuid matches no row, which is not an SQL error.
  return conn->Exec("DELETE FROM entities WHERE uuid=$1", PgParams().Text(uuid));
}

}  // namespace fernmarch::persist
