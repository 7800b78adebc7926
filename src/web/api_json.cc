/*
 * Turns lists and summaries of world data into JSON text for the web API. Each encoder drives its
 * own JsonWriter from start to end and returns what Finish gives, so they share no state and can
 * be changed one at a time. The writer is fed in document order: a key, then exactly one value,
 * with every Begin matched by its End. Some fields are left out when empty or zero while others
 * are always written, and readers of the JSON depend on which is which.
 */
#include "web/api_json.h"

#include <map>

#include "util/json_writer.h"

namespace fernmarch::web {
namespace {

// Writes a map as one object, in the map's sorted key order, so equal maps give equal text. The
// caller must have written the key this object belongs to; an empty map gives {}.
void writeValueMap(util::JsonWriter& out, const std::map<std::string, double>& values) {
  out.BeginObject();
  for (const auto& [key, value] : values) out.Key(key).Double(value);
  out.EndObject();
}

// Writes the strings as one array in the given order, as the value of a key the caller has just
// written. An empty list gives [].
void writeStrings(util::JsonWriter& out, const std::vector<std::string>& values) {
  out.BeginArray();
  for (const std::string& value : values) out.String(value);
  out.EndArray();
}

}  // namespace

// Encodes the entities as an array in the order given; no entities give [], not null.
util::StatusOr<std::string> EncodeEntities(const std::vector<store::EcoEntity>& entities) {
  util::JsonWriter out;
  out.BeginArray();
  for (const store::EcoEntity& e : entities) {
    out.BeginObject();
    out.Key("uuid").String(e.UUID);
    out.Key("species_id").String(e.SpeciesID);
    out.Key("x").Double(e.X);
    out.Key("y").Double(e.Y);
    out.Key("z").Double(e.Z);
    out.Key("vs_code").String(e.VsCode);
    out.Key("sim_state").String(e.SimState);
    out.Key("birth_time").Double(e.BirthTime);
    out.Key("age_stage").String(e.AgeStage);
    // An entity without a home has no "home" key at all, rather than a null one, and the test also
    // guards the dereferences below.
    if (e.Home) {
      out.Key("home").BeginObject();
      out.Key("x").Double(e.Home->X);
      out.Key("y").Double(e.Home->Y);
      out.Key("z").Double(e.Home->Z);
      out.Key("type").String(e.Home->HomeType);
      out.Key("state").String(e.Home->State);
      out.EndObject();
    }
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

// Encodes each region as a small object with its x and z indices and its simulation tier, all as
// integers.
util::StatusOr<std::string> EncodeRegions(const std::vector<world::Region>& regions) {
  util::JsonWriter out;
  out.BeginArray();
  for (const world::Region& r : regions) {
    out.BeginObject().Key("x").Int(r.X).Key("z").Int(r.Z).Key("sim_tier").Int(r.SimTier);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

util::StatusOr<std::string> EncodeChunks(const std::vector<std::pair<int32_t, int32_t>>& chunks) {
  util::JsonWriter out;
  out.BeginArray();
  // Each pair becomes an object with named coordinates: (3, -2) is written as {"x":3,"z":-2}.
  // EncodePatches writes its chunks in a different, shorter form.
  for (const auto& [x, z] : chunks) out.BeginObject().Key("x").Int(x).Key("z").Int(z).EndObject();
  out.EndArray();
  return out.Finish();
}

// Encodes one population series as a single object. Times and populations go out as two parallel
// arrays to be matched by index; their lengths are not compared here, so the caller must supply
// lists of equal length.
util::StatusOr<std::string> EncodeHistory(const std::string* patchID, const std::string& speciesID,
                                          const PopulationSeriesInfo& series) {
  util::JsonWriter out;
  out.BeginObject();
  out.Key("patch");
  // The "patch" key is always present: a null pointer gives JSON null, while an empty string stays
  // an empty string, so the two cases remain distinct.
  if (patchID != nullptr) {
    out.String(*patchID);
  } else {
    out.Null();
  }
  out.Key("species").String(speciesID);
  // Capacity goes out as an integer, so any fraction is cut off, not rounded: 12.9 would become
  // 12.
  out.Key("capacity").Int(static_cast<int64_t>(series.Capacity));
  out.Key("times").BeginArray();
  for (const double time : series.Times) out.Double(time);
  out.EndArray();
  out.Key("populations").BeginArray();
  for (const double population : series.Populations) out.Double(population);
  out.EndArray();
  out.EndObject();
  return out.Finish();
}

// Encodes the players in the order given, with positions as doubles and every field present even
// when its string is empty.
util::StatusOr<std::string> EncodePlayers(const std::vector<PlayerInfo>& players) {
  util::JsonWriter out;
  out.BeginArray();
  for (const PlayerInfo& p : players) {
    out.BeginObject();
    out.Key("uid").String(p.UID);
    out.Key("name").String(p.Name);
    out.Key("x").Double(p.X);
    out.Key("y").Double(p.Y);
    out.Key("z").Double(p.Z);
    out.Key("game_mode").String(p.GameMode);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

// Encodes the summary as one flat object, the calendar's parts included under a "cal_" prefix. The
// keys are in alphabetical order; a new one belongs in its sorted place to keep that.
util::StatusOr<std::string> EncodeStatus(const StatusSummary& s) {
  util::JsonWriter out;
  out.BeginObject();
  out.Key("cal_day").Int(s.calendar.Day);
  out.Key("cal_hour").Float(s.calendar.Hour);
  out.Key("cal_month").Int(s.calendar.Month);
  out.Key("cal_year").Int(s.calendar.Year);
  out.Key("chunk_count").Int(s.chunkCount);
  out.Key("entity_count").Int(s.entityCount);
  out.Key("event_count").Int(s.eventCount);
  out.Key("home_count").Int(s.homeCount);
  out.Key("patch_count").Int(s.patchCount);
  out.Key("player_count").Int(s.playerCount);
  out.Key("region_count").Int(s.regionCount);
  out.Key("settlement_count").Int(s.settlementCount);
  out.Key("spawn_x").Double(s.spawnX);
  out.Key("spawn_z").Double(s.spawnZ);
  out.Key("world_time").Double(s.worldTime);
  out.EndObject();
  return out.Finish();
}

// Encodes each patch with its chunks, its per-species maps and its links to neighbouring patches
// nested inside the patch's own object.
util::StatusOr<std::string> EncodePatches(const std::vector<PatchInfo>& patches) {
  util::JsonWriter out;
  out.BeginArray();
  for (const PatchInfo& p : patches) {
    out.BeginObject();
    out.Key("id").String(p.ID);
    out.Key("habitat_type").String(p.HabitatType);
    // Taken from its own field, not from the length of the chunk list below, so the two agree only
    // if the caller filled them alike.
    out.Key("chunk_count").Int(p.ChunkCount);
    out.Key("chunks").BeginArray();
    // Here a chunk is a bare two-item array, x before z: (3, -2) is written as [3,-2].
    for (const auto& [x, z] : p.Chunks) out.BeginArray().Int(x).Int(z).EndArray();
    out.EndArray();
    out.Key("populations");
    writeValueMap(out, p.Populations);
    out.Key("carrying_caps");
    writeValueMap(out, p.CarryingCaps);
    // Left out when empty, unlike the two maps above, which then appear as {}.
    if (!p.HuntingPressure.empty()) {
      out.Key("hunting_pressure");
      writeValueMap(out, p.HuntingPressure);
    }
    out.Key("neighbors").BeginArray();
    for (const PatchNeighborInfo& n : p.Neighbors) {
      out.BeginObject();
      out.Key("patch_id").String(n.PatchID);
      out.Key("border_length").Int(n.BorderLength);
      out.Key("permeability").Double(n.Permeability);
      out.EndObject();
    }
    out.EndArray();
    out.Key("center_x").Double(p.CenterX);
    out.Key("center_z").Double(p.CenterZ);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

// Encodes each species with its growth and population limits, its entity codes and its flags.
util::StatusOr<std::string> EncodeSpecies(const std::vector<SpeciesInfo>& species) {
  util::JsonWriter out;
  out.BeginArray();
  for (const SpeciesInfo& s : species) {
    out.BeginObject();
    out.Key("species_id").String(s.SpeciesID);
    out.Key("owner_mod_id").String(s.OwnerModID);
    out.Key("growth_rate").Double(s.GrowthRate);
    out.Key("carrying_cap").Double(s.CarryingCap);
    out.Key("min_pop").Double(s.MinPop);
    out.Key("max_pop").Double(s.MaxPop);
    out.Key("vs_entity_codes");
    writeStrings(out, s.VsEntityCodes);
    out.Key("is_predator").Bool(s.IsPredator);
    // Only a non-empty prey list is written, whatever is_predator says, whereas vs_entity_codes is
    // always there, if need be as [].
    if (!s.PreySpecies.empty()) {
      out.Key("prey_species");
      writeStrings(out, s.PreySpecies);
    }
    out.Key("has_lifecycle").Bool(s.HasLifecycle);
    out.Key("has_home").Bool(s.HasHome);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

// Encodes each settlement as a flat object. Centre and radius are integers here, unlike the double
// coordinates of entities, homes and players.
util::StatusOr<std::string> EncodeSettlements(const std::vector<SettlementInfo>& settlements) {
  util::JsonWriter out;
  out.BeginArray();
  for (const SettlementInfo& s : settlements) {
    out.BeginObject();
    out.Key("village_id").String(s.VillageID);
    out.Key("village_name").String(s.VillageName);
    out.Key("village_type").String(s.VillageType);
    out.Key("biome").String(s.Biome);
    out.Key("center_x").Int(s.CenterX);
    out.Key("center_y").Int(s.CenterY);
    out.Key("center_z").Int(s.CenterZ);
    out.Key("village_radius").Int(s.VillageRadius);
    out.Key("created_game_time").Double(s.CreatedGameTime);
    out.Key("villager_count").Int(s.VillagerCount);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

util::StatusOr<std::string> EncodeHomes(const std::vector<HomeInfo>& homes) {
  util::JsonWriter out;
  out.BeginArray();
  for (const HomeInfo& h : homes) {
    out.BeginObject();
    out.Key("owner_uuid").String(h.OwnerUUID);
    // An empty species, like an empty mate below, drops its key, so a reader must test for the key
    // and not for an empty string.
    if (!h.SpeciesID.empty()) out.Key("species_id").String(h.SpeciesID);
    out.Key("x").Double(h.X);
    out.Key("y").Double(h.Y);
    out.Key("z").Double(h.Z);
    out.Key("home_type").String(h.HomeType);
    out.Key("state").String(h.State);
    if (!h.MateUUID.empty()) out.Key("mate_uuid").String(h.MateUUID);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

// Encodes the events in the order given. Only the type and the world time are sure to be present;
// the other fields appear when they are set.
util::StatusOr<std::string> EncodeEvents(const std::vector<store::Event>& events) {
  util::JsonWriter out;
  out.BeginArray();
  for (const store::Event& e : events) {
    out.BeginObject();
    out.Key("type").String(e.Type);
    out.Key("world_time").Double(e.WorldTime);
    if (!e.UUID.empty()) out.Key("uuid").String(e.UUID);
    if (!e.SpeciesID.empty()) out.Key("species_id").String(e.SpeciesID);
    // Zero counts as unset, and each coordinate is tested alone: region (0, 5) yields only
    // "region_z":5. A reader cannot tell region 0 from no region.
    if (e.RegionX != 0) out.Key("region_x").Int(e.RegionX);
    if (e.RegionZ != 0) out.Key("region_z").Int(e.RegionZ);
    // The stored JSON is embedded as a string, not as a nested object: {"a":1} goes out as
    // "{\"a\":1}", and the reader has to parse it a second time.
    if (!e.DataJSON.empty()) out.Key("data").String(e.DataJSON);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

}  // namespace fernmarch::web
