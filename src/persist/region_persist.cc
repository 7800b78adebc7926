// Simulation regions and climate regions: tables `regions` and
// `climate_regions`, each written as a whole per flush.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "persist/climate_codec.h"
#include "persist/connection_pool.h"
#include "persist/db.h"
#include "persist/storable.h"
#include "util/json_writer.h"

namespace fernmarch::persist {
namespace {

// Shared by FlushRegions and SaveRegion, which appends a conflict clause that reuses $3 and $4;
// the numbering must therefore match the order in RegionParams. The populations and carrying_caps
// columns are not listed, so a new row takes their defaults from the schema.
constexpr char kInsertRegion[] =
    "INSERT INTO regions (region_x, region_z, habitat_quality, last_tick_time) VALUES "
    "($1,$2,$3,$4)";

PgParams RegionParams(const world::Region& region) {
  return PgParams()
      .Int(region.X)
      .Int(region.Z)
      .Double(region.HabitatQuality)
      .Double(region.LastTickTime);
}

// The density map as a JSON object of base64 texts, or none (NULL) without
// one. Keys the database cannot store are left out.
std::optional<std::string> DensityJson(
    const std::optional<std::map<std::string, std::string>>& density) {
  if (!density.has_value()) return std::nullopt;
  util::JsonWriter json;
  json.BeginObject();
  for (const auto& [key, bytes] : *density) {
    if (!StorableInJson(key)) continue;
    json.Key(key).String(Base64Encode(bytes));
  }
  json.EndObject();
  return FinishOr(json, "null");
}

// Decodes all or nothing: a single value that is not a string, or not valid base64, gives no map
// at all. Parsing runs with exceptions off, so malformed text yields a discarded value, which
// fails the object check just as a JSON null does.
std::optional<std::map<std::string, std::string>> DecodeDensity(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  std::map<std::string, std::string> density;
  for (const auto& [key, value] : json.items()) {
    std::string bytes;
    if (!value.is_string() || !Base64Decode(value.get<std::string>(), bytes)) return std::nullopt;
    density.emplace(key, std::move(bytes));
  }
  return density;
}

}  // namespace

util::StatusOr<std::vector<world::Region>> DB::LoadAllRegions() {
  // The work sits in a lambda so that each early return, as well as the full list, reaches
  // loaded() through one call together with the table's identifier.
  auto load = [&]() -> util::StatusOr<std::vector<world::Region>> {
    util::StatusOr<PgConnection> conn = pool_->Acquire();
    if (!conn.ok()) return conn.status();
    util::StatusOr<PgResult> result =
        conn->Query("SELECT region_x, region_z, habitat_quality, last_tick_time FROM regions");
    if (!result.ok()) return result.status();
    std::vector<world::Region> regions;
    regions.reserve(static_cast<size_t>(result->Rows()));
    for (int r = 0; r < result->Rows(); ++r) {
      PgResult::Row row = result->RowAt(r);
      world::Region& region = regions.emplace_back();
      region.X = row.Int32(0);
      region.Z = row.Int32(1);
      region.HabitatQuality = row.Double(2);
      region.LastTickTime = row.Double(3);
      // One unreadable column fails the whole load, so the caller gets either all rows or an error
      // and not a shortened list.
      if (!row.status().ok()) return row.status();
    }
    return regions;
  };
  return loaded(kRegions, load());
}

util::Status DB::FlushRegions(const std::vector<world::Region>& regions) {
  // The guard comes before Acquire, so a refused flush takes no connection and deletes nothing.
  if (util::Status guard = mayFlush(kRegions, "regions"); !guard.ok()) return guard;
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  // The DELETE and the inserts share one transaction. Other sessions see the old rows until
  // COMMIT, not an empty or half-filled table.
  if (util::Status status = conn->Exec("BEGIN"); !status.ok()) return status;
  if (util::Status status = conn->Exec("DELETE FROM regions"); !status.ok()) return status;
  // This is a plain insert, so two entries with the same X and Z break the primary key and the
  // flush returns before COMMIT.
  if (util::Status status = conn->ExecEach(kInsertRegion, regions.size(),
                                           [&](size_t i) { return RegionParams(regions[i]); });
      !status.ok()) {
    return status;
  }
  if (util::Status status = conn->Exec("COMMIT"); !status.ok()) return status;
  logger_.Logf("Persist: flushed {} regions", regions.size());
  return util::Status::Ok();
}

// Writes one row without calling mayFlush and without deleting anything. On conflict only the two
// listed columns change, so populations and carrying_caps keep their stored values, whereas a
// flush recreates the row with the defaults.
util::Status DB::SaveRegion(const world::Region& region) {
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  return conn->Exec(std::string(kInsertRegion) +
                        " ON CONFLICT (region_x, region_z) DO UPDATE SET habitat_quality=$3, "
                        "last_tick_time=$4",
                    RegionParams(region));
}

util::StatusOr<std::vector<world::ClimateRegion>> DB::LoadAllClimateRegions() {
  auto load = [&]() -> util::StatusOr<std::vector<world::ClimateRegion>> {
    util::StatusOr<PgConnection> conn = pool_->Acquire();
    if (!conn.ok()) return conn.status();
    util::StatusOr<PgResult> result = conn->Query(
        "SELECT region_x, region_z, climate_data, forest_data, shrub_data, animal_density FROM "
        "climate_regions");
    if (!result.ok()) return result.status();
    std::vector<world::ClimateRegion> regions;
    regions.reserve(static_cast<size_t>(result->Rows()));
    for (int r = 0; r < result->Rows(); ++r) {
      PgResult::Row row = result->RowAt(r);
      world::ClimateRegion& region = regions.emplace_back();
      region.RegionX = row.Int32(0);
      region.RegionZ = row.Int32(1);
      // The forest and shrub columns may be NULL; Bytes then returns an empty string, and that is
      // what the decoder receives.
      region.Climate = DecodeClimatePixels(row.Bytes(2), row.Bytes(3), row.Bytes(4));
      // NULL leaves the density unset. Text that DecodeDensity rejects also ends up as no density,
      // without failing the row.
      if (!row.IsNull(5)) region.AnimalDensity = DecodeDensity(row.Text(5));
      if (!row.status().ok()) return row.status();
    }
    return regions;
  };
  return loaded(kClimateRegions, load());
}

util::Status DB::FlushClimateRegions(const std::vector<world::ClimateRegionPtr>& regions) {
  if (util::Status guard = mayFlush(kClimateRegions, "climate regions"); !guard.ok()) {
    return guard;
  }
  util::StatusOr<PgConnection> conn = pool_->Acquire();
  if (!conn.ok()) return conn.status();
  if (util::Status status = conn->Exec("BEGIN"); !status.ok()) return status;
  if (util::Status status = conn->Exec("DELETE FROM climate_regions"); !status.ok()) {
    return status;
  }
  if (util::Status status = conn->ExecEach(
          "INSERT INTO climate_regions (region_x, region_z, climate_data, forest_data, "
          "shrub_data, animal_density) VALUES ($1,$2,$3,$4,$5,$6)",
          regions.size(),
          [&](size_t i) {
            // The list holds pointers and each one is dereferenced here, so none may be null.
            const world::ClimateRegion& region = *regions[i];
            EncodedClimate encoded = EncodeClimatePixels(region.Climate);
            PgParams params;
            // The order of these calls must follow $1 to $6 in the INSERT above. The density comes
            // last and is added separately, because it is either a text or NULL.
            params.Int(region.RegionX)
                .Int(region.RegionZ)
                .Bytes(std::move(encoded.climate))
                .Bytes(std::move(encoded.forest))
                .Bytes(std::move(encoded.shrub));
            if (std::optional<std::string> density = DensityJson(region.AnimalDensity)) {
              params.Text(std::move(*density));
            } else {
              // NULL records that there is no map, while an empty map is stored as {}. Loading
              // keeps the difference: NULL stays unset and {} decodes to an empty map.
              params.Null();
            }
            return params;
          });
      !status.ok()) {
    return status;
  }
  if (util::Status status = conn->Exec("COMMIT"); !status.ok()) return status;
  // Reached only after COMMIT succeeded, so the logged count is of rows that were really stored.
  logger_.Logf("Persist: flushed {} climate regions", regions.size());
  return util::Status::Ok();
}

}  // namespace fernmarch::persist
