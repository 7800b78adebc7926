// Habitat patches: table `patches`, written as a whole per flush.

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"
#include "persist/storable.h"
#include "simulation/habitat_type.h"
#include "util/format.h"
#include "util/json_writer.h"

namespace fernmarch::persist {
namespace {

// A species map as a JSON object. Entries JSON or the database cannot carry
// (a non-finite number, an id with a NUL character) are left out, so the
// text is always valid and one patch never fails the whole flush.
std::string ValuesJson(const simulation::SpeciesValues& values) {
  util::JsonWriter json;
  json.BeginObject();
  for (const auto& [id, value] : values) {
    if (!std::isfinite(value) || !StorableInJson(id)) continue;
    json.Key(id).Double(value);
  }
  json.EndObject();
  return FinishOr(json, "null");
}

// Each chunk is a two-element array, x first: chunks (3,-2) and (4,-2) give [[3,-2],[4,-2]].
// DecodeChunks accepts only this shape.
std::string ChunksJson(const std::vector<simulation::ChunkPos>& chunks) {
  util::JsonWriter json;
  json.BeginArray();
  for (const auto& [x, z] : chunks) json.BeginArray().Int(x).Int(z).EndArray();
  json.EndArray();
  return FinishOr(json, "null");
}

// Loses as little as it can: an edge whose target id cannot be stored is skipped, while a
// non-finite permeability is written as 0 and the edge stays.
std::string NeighborsJson(const std::vector<simulation::PatchEdge>& neighbors) {
  util::JsonWriter json;
  json.BeginArray();
  for (const simulation::PatchEdge& edge : neighbors) {
    if (!StorableInJson(edge.TargetPatchID)) continue;
    json.BeginObject()
        .Key("TargetPatchID")
        .String(edge.TargetPatchID)
        .Key("BorderLength")
        .Int(edge.BorderLength)
        .Key("Permeability")
        .Double(std::isfinite(edge.Permeability) ? edge.Permeability : 0)
        .EndObject();
  }
  json.EndArray();
  return FinishOr(json, "null");
}

// Does not throw: malformed text gives a discarded value, which fails the is_object and is_array
// tests of the decoders.
nlohmann::json Parse(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

// Guards each narrowing to int32_t, since get<int32_t> does no range check of its own. 2147483647
// passes; 2147483648 and 2.0 do not, the latter because it is stored as a floating-point number.
bool IsInt32(const nlohmann::json& v) {
  if (!v.is_number_integer()) return false;
  const int64_t n = v.get<int64_t>();
  return n >= INT32_MIN && n <= INT32_MAX;
}

// Each decoder leaves its field empty on JSON null or on text of another
// shape.
void DecodeValues(std::string_view text, simulation::SpeciesValues& out) {
  const nlohmann::json json = Parse(text);
  if (!json.is_object()) return;
  // Collected in a local map and moved out only at the end, so a bad entry halfway leaves the
  // field untouched rather than half filled.
  simulation::SpeciesValues values;
  for (const auto& [id, value] : json.items()) {
    // One value that is not a number rejects the whole map: {"a": 1, "b": "x"} yields nothing, not
    // just a.
    if (!value.is_number()) return;
    values[id] = value.get<double>();
  }
  out = std::move(values);
}

void DecodeChunks(std::string_view text, std::vector<simulation::ChunkPos>& out) {
  const nlohmann::json json = Parse(text);
  if (!json.is_array()) return;
  std::vector<simulation::ChunkPos> chunks;
  chunks.reserve(json.size());
  for (const nlohmann::json& pair : json) {
    // As with the maps, one malformed pair rejects the list: [[1,2],[3]] leaves the chunks empty.
    if (!pair.is_array() || pair.size() != 2 || !IsInt32(pair[0]) || !IsInt32(pair[1])) return;
    chunks.emplace_back(pair[0].get<int32_t>(), pair[1].get<int32_t>());
  }
  out = std::move(chunks);
}

// More lenient than the other two decoders. An element that is not an object still rejects the
// list, but a missing or mistyped key only leaves that PatchEdge field at its default.
void DecodeNeighbors(std::string_view text, std::vector<simulation::PatchEdge>& out) {
  const nlohmann::json json = Parse(text);
  if (!json.is_array()) return;
  std::vector<simulation::PatchEdge> edges;
  for (const nlohmann::json& item : json) {
    if (!item.is_object()) return;
    simulation::PatchEdge& edge = edges.emplace_back();
    if (auto it = item.find("TargetPatchID"); it != item.end() && it->is_string()) {
      edge.TargetPatchID = it->get<std::string>();
    }
    if (auto it = item.find("BorderLength"); it != item.end() && IsInt32(*it)) {
      edge.BorderLength = it->get<int32_t>();
    }
    if (auto it = item.find("Permeability"); it != item.end() && it->is_number()) {
      edge.Permeability = it->get<double>();
    }
  }
  out = std::move(edges);
}

}  // namespace

util::StatusOr<std::vector<simulation::HabitatPatch>> DB::LoadAllPatches() {
  // Wrapped in a lambda for the same reason as in LoadAllEntities: every outcome has to reach
  // loaded(), which sets or clears the kPatches bit that FlushPatches checks.
  auto load = [&]() -> util::StatusOr<std::vector<simulation::HabitatPatch>> {
    util::StatusOr<PgConnection> conn = pool_->Acquire();
    if (!conn.ok()) return conn.status();
    util::StatusOr<PgResult> result = conn->Query(
        "SELECT id, habitat_type, chunks, avg_temperature, avg_rainfall, avg_forest, "
        "populations, carrying_caps, neighbors, explored_fraction, last_tick_time, "
        "hunting_pressure FROM patches");
    if (!result.ok()) return result.status();
    std::vector<simulation::HabitatPatch> patches;
    patches.reserve(static_cast<size_t>(result->Rows()));
    for (int r = 0; r < result->Rows(); ++r) {
      PgResult::Row row = result->RowAt(r);
      simulation::HabitatPatch& patch = patches.emplace_back();
      patch.ID = row.Text(0);
      patch.HabitatType = simulation::ParseHabitatType(row.Text(1));
      // The row indexes follow the SELECT list above. The JSON decoders return no status, so text
      // of the wrong shape empties one field, while a failure recorded in row.status() fails the
      // load.
      DecodeChunks(row.Text(2), patch.Chunks);
      patch.AvgTemperature = row.Float(3);
      patch.AvgRainfall = row.Float(4);
      patch.AvgForest = row.Float(5);
      DecodeValues(row.Text(6), patch.Populations);
      DecodeValues(row.Text(7), patch.CarryingCaps);
      DecodeNeighbors(row.Text(8), patch.Neighbors);
      patch.ExploredFraction = row.Float(9);
      patch.LastTickTime = row.Float(10);
      DecodeValues(row.Text(11), patch.HuntingPressure);
      if (!row.status().ok()) return row.status();
    }
    return patches;
  };
  return loaded(kPatches, load());
}

util::Status DB::FlushPatches(const std::vector<simulation::HabitatPatch>& patches) {
  if (util::Status guard = mayFlush(kPatches, "patches"); !guard.ok()) return guard;
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // From here on, each early return leaves the transaction open, and giving the lease back rolls
  // it back. The old rows therefore survive any failure before COMMIT.
  if (util::Status status = conn->Exec("BEGIN"); !status.ok()) return status;
  if (util::Status status = conn->Exec("DELETE FROM patches"); !status.ok()) return status;
  // Patches whose id the database cannot store are left out.
  std::vector<const simulation::HabitatPatch*> storable;
  // Filtering comes first because ExecEach takes a fixed count and needs parameters for every
  // index, so the callback has no way to skip a patch. The pointers refer into the caller's
  // vector, which outlives this call.
  storable.reserve(patches.size());
  for (const simulation::HabitatPatch& patch : patches) {
    if (StorableText(patch.ID)) {
      storable.push_back(&patch);
    } else {
      logger_.Logf("Warning: patch {} left out of the flush: its id cannot be stored",
                   util::Quote(patch.ID));
    }
  }
  if (util::Status status = conn->ExecEach(
          "INSERT INTO patches (id, habitat_type, chunks, avg_temperature, avg_rainfall, "
          "avg_forest, populations, carrying_caps, neighbors, explored_fraction, "
          "last_tick_time, hunting_pressure) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12)",
          storable.size(),
          [&](size_t i) {
            // The index counts storable patches, not the input. If the second of three patches was
            // left out, index 1 is the third. Parameters must be added in the order of the column
            // list above.
            const simulation::HabitatPatch& patch = *storable[i];
            PgParams params;
            params.Text(patch.ID)
                .Text(patch.HabitatType.String())
                .Text(ChunksJson(patch.Chunks))
                .Float(patch.AvgTemperature)
                .Float(patch.AvgRainfall)
                .Float(patch.AvgForest)
                .Text(ValuesJson(patch.Populations))
                .Text(ValuesJson(patch.CarryingCaps))
                .Text(NeighborsJson(patch.Neighbors))
                .Double(patch.ExploredFraction)
                .Double(patch.LastTickTime)
                .Text(ValuesJson(patch.HuntingPressure));
            return params;
          });
      !status.ok()) {
    return status;
  }
  // The new rows become visible to other connections only here, together with the removal of the
  // old ones.
  if (util::Status status = conn->Exec("COMMIT"); !status.ok()) return status;
  logger_.Logf("Persist: flushed {} patches", patches.size());
  return util::Status::Ok();
}

}  // namespace fernmarch::persist
