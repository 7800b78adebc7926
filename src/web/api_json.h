#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/eco_entity.h"
#include "store/event.h"
#include "util/status.h"
#include "web/providers.h"
#include "world/region.h"

namespace fernmarch::web {

// The bodies of the dashboard's JSON endpoints, without the final line feed.
// Keys are written in the documented order; keys marked "omitted when empty"
// are left out for the empty text, zero or an empty list or map. Each
// function fails only on a number JSON cannot carry.

// The fifteen values of /api/status.
struct StatusSummary {
  CalendarInfo calendar;
  int64_t chunkCount = 0;
  int64_t entityCount = 0;
  int64_t eventCount = 0;
  int64_t homeCount = 0;
  int64_t patchCount = 0;
  int64_t playerCount = 0;
  int64_t regionCount = 0;
  int64_t settlementCount = 0;
  double spawnX = 0;
  double spawnZ = 0;
  double worldTime = 0;
};

util::StatusOr<std::string> EncodeEntities(const std::vector<store::EcoEntity>& entities);
util::StatusOr<std::string> EncodeRegions(const std::vector<world::Region>& regions);
util::StatusOr<std::string> EncodeChunks(const std::vector<std::pair<int32_t, int32_t>>& chunks);
util::StatusOr<std::string> EncodePlayers(const std::vector<PlayerInfo>& players);
util::StatusOr<std::string> EncodeStatus(const StatusSummary& status);
util::StatusOr<std::string> EncodePatches(const std::vector<PatchInfo>& patches);
util::StatusOr<std::string> EncodeSpecies(const std::vector<SpeciesInfo>& species);
util::StatusOr<std::string> EncodeSettlements(const std::vector<SettlementInfo>& settlements);
util::StatusOr<std::string> EncodeHomes(const std::vector<HomeInfo>& homes);
// /api/history: {"patch": id or null for world totals, "species", "capacity",
// "times": [Unix seconds...], "populations": [...]}.
util::StatusOr<std::string> EncodeHistory(const std::string* patchID, const std::string& speciesID,
                                          const PopulationSeriesInfo& series);
util::StatusOr<std::string> EncodeEvents(const std::vector<store::Event>& events);

}  // namespace fernmarch::web
