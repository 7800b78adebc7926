// Terrain: table `terrain`, one row upserted per chunk report.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "persist/connection_pool.h"
#include "persist/db.h"
#include "persist/storable.h"
#include "util/json_writer.h"

namespace fernmarch::persist {
namespace {

// The annotations as a JSON object of strings, or JSON null without any.
// Entries the database cannot store are left out.
std::string AnnotationsJson(const std::optional<std::map<std::string, std::string>>& annotations) {
  // Absent and empty annotations stay distinct: absent becomes null, while an empty map becomes {}
  // and loads again as an empty map.
  if (!annotations.has_value()) return "null";
  util::JsonWriter json;
  json.BeginObject();
  for (const auto& [key, value] : *annotations) {
    if (!StorableInJson(key) || !StorableInJson(value)) continue;
    json.Key(key).String(value);
  }
  json.EndObject();
  // If the writer fails, the chunk is still saved; DecodeAnnotations reads the null back as no
  // annotations.
  return FinishOr(json, "null");
}

// A map from the stored text; JSON null, or anything that is not an object of
// strings, gives none.
std::optional<std::map<std::string, std::string>> DecodeAnnotations(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so takes the same exit as JSON null.
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  std::map<std::string, std::string> annotations;
  for (const auto& [key, value] : json.items()) {
    // One value that isn't a string discards the whole map, including entries already copied,
    // rather than returning part of it.
    if (!value.is_string()) return std::nullopt;
    annotations.emplace(key, value.get<std::string>());
  }
  return annotations;
}

// Reads the ten columns from rain_height_map on, starting at `first`.
void ReadTerrainColumns(PgResult::Row& row, int first, TerrainRecord& record) {
  // Columns are read by position, so both SELECT lists must keep this order. LoadTerrain passes 0
  // and LoadAllTerrain passes 2, after the two chunk coordinates; the annotations are then column
  // 9 or column 11.
  record.RainHeightMap = row.Bytes(first);
  record.Temperature = row.Float(first + 1);
  record.Rainfall = row.Float(first + 2);
  record.HasWater = row.Bool(first + 3);
  record.BiomeHint = row.Text(first + 4);
  record.AvgHeight = row.Float(first + 5);
  record.HeightVariance = row.Float(first + 6);
  record.ForestDensity = row.Float(first + 7);
  record.ShrubDensity = row.Float(first + 8);
  // Empty text leaves Annotations absent without running the parser.
  if (!row.Text(first + 9).empty()) record.Annotations = DecodeAnnotations(row.Text(first + 9));
}

}  // namespace

// Copies the heights, hint and annotations, so the record stays valid when the node later changes
// or goes away. A field added to the record needs a line here, in NodeFromTerrainRecord, in
// ReadTerrainColumns and in the SQL statements.
TerrainRecord TerrainRecordFromNode(const world::ChunkNavNode& node) {
  TerrainRecord record;
  record.ChunkX = node.ChunkX;
  record.ChunkZ = node.ChunkZ;
  record.RainHeightMap = node.RainHeightMap;
  record.Temperature = node.Temperature;
  record.Rainfall = node.Rainfall;
  record.HasWater = node.HasWater;
  record.BiomeHint = node.BiomeHint;
  record.AvgHeight = node.AvgHeight;
  record.HeightVariance = node.HeightVariance;
  record.ForestDensity = node.ForestDensity;
  record.ShrubDensity = node.ShrubDensity;
  record.Annotations = node.Annotations;
  return record;
}

// Takes the record by value so that its strings and map can be moved out; a caller that is done
// with its record can pass it with std::move and avoid the copies. Node fields not set here keep
// their defaults.
world::ChunkNavNode NodeFromTerrainRecord(TerrainRecord record) {
  world::ChunkNavNode node;
  node.ChunkX = record.ChunkX;
  node.ChunkZ = record.ChunkZ;
  node.RainHeightMap = std::move(record.RainHeightMap);
  node.Temperature = record.Temperature;
  node.Rainfall = record.Rainfall;
  node.HasWater = record.HasWater;
  node.BiomeHint = std::move(record.BiomeHint);
  node.AvgHeight = record.AvgHeight;
  node.HeightVariance = record.HeightVariance;
  node.ForestDensity = record.ForestDensity;
  node.ShrubDensity = record.ShrubDensity;
  node.Annotations = std::move(record.Annotations);
  return node;
}

util::Status DB::SaveTerrain(const TerrainRecord& record) {
  PgParams params;
  // The calls bind $1 to $12 in order, so each must stay in step with the column list below.
  // Swapping two floats, such as Temperature and Rainfall, would still run but store them in each
  // other's columns.
  params.Int(record.ChunkX).Int(record.ChunkZ);
  if (record.RainHeightMap.empty()) {
    params.Null();
  } else {
    params.Bytes(record.RainHeightMap);
  }
  // A biome hint that the database would refuse is stored as empty text, so the rest of the
  // chunk's row is still written.
  params.Float(record.Temperature)
      .Float(record.Rainfall)
      .Bool(record.HasWater)
      .Text(StorableText(record.BiomeHint) ? record.BiomeHint : "")
      .Float(record.AvgHeight)
      .Float(record.HeightVariance)
      .Float(record.ForestDensity)
      .Float(record.ShrubDensity)
      .Text(AnnotationsJson(record.Annotations));
  // The connection is taken only after the parameters, including the JSON text, are built, so
  // encoding doesn't hold one from the pool.
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // A second report for the same chunk overwrites the row, reusing $3 to $12 for the update. A new
  // column must appear in both the insert list and the SET list, or later reports would leave its
  // first value in place.
  return conn->Exec(
      "INSERT INTO terrain (chunk_x, chunk_z, rain_height_map, temperature, rainfall, has_water, "
      "biome_hint, avg_height, height_variance, forest_density, shrub_density, annotations) "
      "VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12) ON CONFLICT (chunk_x, chunk_z) DO UPDATE "
      "SET rain_height_map=$3, temperature=$4, rainfall=$5, has_water=$6, biome_hint=$7, "
      "avg_height=$8, height_variance=$9, forest_density=$10, shrub_density=$11, "
      "annotations=$12",
      params);
}

util::StatusOr<TerrainRecord> DB::LoadTerrain(int32_t chunkX, int32_t chunkZ) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  util::StatusOr<PgResult> result = conn->Query(
      "SELECT rain_height_map, temperature, rainfall, has_water, biome_hint, avg_height, "
      "height_variance, forest_density, shrub_density, annotations FROM terrain WHERE "
      "chunk_x=$1 AND chunk_z=$2",
      PgParams().Int(chunkX).Int(chunkZ));
  if (!result.ok()) return result.status();
  // A chunk without a row gets its own error kind, apart from the connection and query errors
  // returned above.
  if (result->Rows() == 0) {
    return util::NotFoundError(fmt::format("no terrain stored for chunk ({},{})", chunkX, chunkZ));
  }
  TerrainRecord record;
  record.ChunkX = chunkX;
  record.ChunkZ = chunkZ;
  PgResult::Row row = result->RowAt(0);
  ReadTerrainColumns(row, 0, record);
  // The column reads return plain values, so a failed read shows only in the row's status; it must
  // be checked before the record is handed out.
  if (!row.status().ok()) return row.status();
  return record;
}

// The rows come in no set order, as the query has no ORDER BY. An empty table gives an empty list,
// not the not-found error of LoadTerrain.
util::StatusOr<std::vector<TerrainRecord>> DB::LoadAllTerrain() {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  util::StatusOr<PgResult> result = conn->Query(
      "SELECT chunk_x, chunk_z, rain_height_map, temperature, rainfall, has_water, biome_hint, "
      "avg_height, height_variance, forest_density, shrub_density, annotations FROM terrain");
  if (!result.ok()) return result.status();
  std::vector<TerrainRecord> records;
  records.reserve(static_cast<size_t>(result->Rows()));
  for (int r = 0; r < result->Rows(); ++r) {
    PgResult::Row row = result->RowAt(r);
    // The reference is used only within this iteration, before the next emplace_back.
    TerrainRecord& record = records.emplace_back();
    record.ChunkX = row.Int32(0);
    record.ChunkZ = row.Int32(1);
    ReadTerrainColumns(row, 2, record);
    // One unreadable row fails the whole load, and the records read so far are dropped.
    if (!row.status().ok()) return row.status();
  }
  logger_.Logf("Persist: loaded {} terrain records", records.size());
  return records;
}

}  // namespace fernmarch::persist
