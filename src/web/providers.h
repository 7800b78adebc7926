#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fernmarch::web {

// The views of the world that the dashboard reads through the provider
// interfaces below. Plain values: a provider fills them with copies, so the
// dashboard may keep and encode them without any lock.

// A connected player.
struct PlayerInfo {
  std::string UID;
  std::string Name;
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string GameMode;
};

// One edge from a habitat patch to an adjacent patch.
struct PatchNeighborInfo {
  std::string PatchID;
  int BorderLength = 0;
  double Permeability = 0;
};

// One habitat patch. The maps are keyed by species id.
struct PatchInfo {
  std::string ID;
  std::string HabitatType;  // Text form, such as "temperate-moderate-forest".
  int ChunkCount = 0;
  std::vector<std::pair<int32_t, int32_t>> Chunks;
  std::map<std::string, double> Populations;
  std::map<std::string, double> CarryingCaps;
  std::map<std::string, double> HuntingPressure;  // Empty when the patch has none.
  std::vector<PatchNeighborInfo> Neighbors;
  // Mean of the chunks' centre block positions; 0 and 0 without chunks.
  double CenterX = 0;
  double CenterZ = 0;
};

// One registered species.
struct SpeciesInfo {
  std::string SpeciesID;
  std::string OwnerModID;
  double GrowthRate = 0;
  double CarryingCap = 0;
  double MinPop = 0;
  double MaxPop = 0;
  std::vector<std::string> VsEntityCodes;
  bool IsPredator = false;
  std::vector<std::string> PreySpecies;
  bool HasLifecycle = false;
  bool HasHome = false;
};

// One village. VillagerCount is left at 0 by providers; the dashboard fills
// it in.
struct SettlementInfo {
  std::string VillageID;
  std::string VillageName;
  std::string VillageType;
  std::string Biome;
  int32_t CenterX = 0;
  int32_t CenterY = 0;
  int32_t CenterZ = 0;
  int32_t VillageRadius = 0;
  double CreatedGameTime = 0;
  int VillagerCount = 0;
};

// One animal home.
struct HomeInfo {
  std::string OwnerUUID;
  std::string SpeciesID;  // Empty when the owner is no longer stored.
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string HomeType;
  std::string State;
  std::string MateUUID;  // Empty without a mate.
};

// The game calendar.
struct CalendarInfo {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  float Hour = 0;
};

// A population series, oldest sample first: Times[i] (Unix seconds) goes with
// Populations[i]; both empty when nothing is recorded.
struct PopulationSeriesInfo {
  std::vector<double> Times;
  std::vector<double> Populations;
  size_t Capacity = 0;  // The most samples a series keeps.
};

// The interfaces through which the dashboard reads what the bridge service
// knows. Every operation is read-only, returns copies and may be called from
// any number of request threads at once.

class ChunkProvider {
 public:
  virtual ~ChunkProvider() = default;
  // The loaded chunks as (chunk x, chunk z), in no fixed order.
  virtual std::vector<std::pair<int32_t, int32_t>> LoadedChunks() const = 0;
};

class PlayerProvider {
 public:
  virtual ~PlayerProvider() = default;
  // The connected players, in no fixed order.
  virtual std::vector<PlayerInfo> Players() const = 0;
};

class SpawnOffsetProvider {
 public:
  virtual ~SpawnOffsetProvider() = default;
  // The world spawn point (x, z) in blocks.
  virtual std::pair<double, double> SpawnOffset() const = 0;
};

class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;
  virtual CalendarInfo CalendarDate() const = 0;
};

class PatchProvider {
 public:
  virtual ~PatchProvider() = default;
  virtual int PatchCount() const = 0;
  // Every habitat patch, in no fixed order.
  virtual std::vector<PatchInfo> Patches() const = 0;
};

class SpeciesProvider {
 public:
  virtual ~SpeciesProvider() = default;
  // Every registered species, in no fixed order.
  virtual std::vector<SpeciesInfo> Species() const = 0;
};

class SettlementProvider {
 public:
  virtual ~SettlementProvider() = default;
  virtual int SettlementCount() const = 0;
  // Every village, in no fixed order, with VillagerCount 0.
  virtual std::vector<SettlementInfo> Settlements() const = 0;
};

class HomeProvider {
 public:
  virtual ~HomeProvider() = default;
  virtual int HomeCount() const = 0;
  // Every home record.
  virtual std::vector<HomeInfo> Homes() const = 0;
};

class HistoryProvider {
 public:
  virtual ~HistoryProvider() = default;
  // The recent population of `speciesID` in the patch `patchID`.
  virtual PopulationSeriesInfo PatchHistory(const std::string& patchID,
                                            const std::string& speciesID) const = 0;
  // The recent world total of `speciesID`.
  virtual PopulationSeriesInfo WorldHistory(const std::string& speciesID) const = 0;
};

// The nine providers the dashboard is built with; each must outlive it.
struct Providers {
  const ChunkProvider* chunks = nullptr;
  const PlayerProvider* players = nullptr;
  const SpawnOffsetProvider* spawn = nullptr;
  const CalendarProvider* calendar = nullptr;
  const PatchProvider* patches = nullptr;
  const SpeciesProvider* species = nullptr;
  const SettlementProvider* settlements = nullptr;
  const HomeProvider* homes = nullptr;
  const HistoryProvider* history = nullptr;
};

}  // namespace fernmarch::web
