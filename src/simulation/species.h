#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace fernmarch::simulation {

// Plain records describing a simulated species. A species is registered with
// the engine once per handshake or restore; after that its record is shared
// read-only (see SpeciesParamsPtr) and never changed.

// One prey of a predator; the three figures feed a Holling type II functional
// response.
struct PredationParams {
  std::string PreySpeciesID;
  double AttackRate = 0;
  double HandlingTime = 0;
  double ConversionEfficiency = 0;

  friend bool operator==(const PredationParams&, const PredationParams&) = default;
};

// Climate envelope of a species. Which zero values mean "no bound" is decided
// by the spawn evaluators that read it.
struct ClimateRange {
  float MinTemp = 0;  // Degrees Celsius.
  float MaxTemp = 0;
  float MinRain = 0;  // 0 to 1.
  float MaxRain = 0;
  float MinForest = 0;  // 0 to 1.
  float MaxForest = 0;
  float MinShrubs = 0;  // 0 to 1.
  float MaxShrubs = 0;
  float MinForestOrShrubs = 0;  // 0 to 1.
  float MinY = 0;               // Block height.
  float MaxY = 0;

  friend bool operator==(const ClimateRange&, const ClimateRange&) = default;
};

// How the game spawns a group of the species.
struct SpawnGroupInfo {
  float GroupSizeAvg = 0;
  float GroupSizeVar = 0;
  std::vector<std::string> CompanionCodes;
  bool TryOnlySurface = false;
  std::string SpawnGroup;

  friend bool operator==(const SpawnGroupInfo&, const SpawnGroupInfo&) = default;
};

// Ageing and breeding of individual creatures. Durations are in days.
struct LifecycleConfig {
  double MaturityDays = 0;
  double LifespanDays = 0;
  double GestationDays = 0;
  int LitterSizeMin = 0;
  int LitterSizeMax = 0;
  std::vector<int> BreedingMonths;  // Month indexes 0 to 11.
  std::string JuvenileEntityCode;
  double JuvenileMortality = 0;

  friend bool operator==(const LifecycleConfig&, const LifecycleConfig&) = default;
};

// Herd behaviour.
struct HerdConfig {
  int MinHerdSize = 0;
  int MaxHerdSize = 0;
  int PreferredHerdSize = 0;
  float CohesionRadius = 0;
  float WanderRadius = 0;
  bool SeasonalCircuit = false;

  friend bool operator==(const HerdConfig&, const HerdConfig&) = default;
};

// Dens, nests and other homes. Durations are in days.
struct HomeConfig {
  std::string HomeType;
  float HomeRadius = 0;
  bool RequiresMate = false;
  float EstablishmentDays = 0;
  float DecayDays = 0;
  std::string EntranceSize;

  friend bool operator==(const HomeConfig&, const HomeConfig&) = default;
};

// A game entity code with a relative weight; spawning picks one by weight.
// Serialised as {"code": Code, "weight": Weight}.
struct WeightedCode {
  std::string Code;
  float Weight = 0;

  friend bool operator==(const WeightedCode&, const WeightedCode&) = default;
};

// One species. Populations are real numbers; rates are per hour of world
// time; capacities and population bounds are per patch, before the patch's
// area factor.
struct SpeciesParams {
  // Unique key, prefixed by the owning mod's id ("fernmarch:test-prey").
  std::string SpeciesID;
  // Intrinsic growth rate r.
  double GrowthRate = 0;
  // Base carrying capacity K of one patch.
  double CarryingCap = 0;
  // Population floor of a patch where the species lives.
  double MinPop = 0;
  // Population ceiling of a patch.
  double MaxPop = 0;
  // Growth multiplier per month, index 0 the first month; all zero means no
  // seasonal variation.
  std::array<double, 12> SeasonalPresence{};
  // The species this one eats. Non-empty switches the engine to the
  // predator-prey model.
  std::vector<PredationParams> PreysOn;
  // Multiplier on the losses that predators inflict; 0 makes it immune.
  double PredationVulnerability = 0;
  // Absent: every patch is fully suitable.
  std::optional<ClimateRange> Climate;
  std::optional<SpawnGroupInfo> SpawnInfo;
  // Habitat type names ("temperate-moderate-forest"); empty allows every type.
  std::vector<std::string> HabitatTypes;
  std::optional<LifecycleConfig> Lifecycle;
  std::optional<HerdConfig> HerdCfg;
  std::optional<HomeConfig> HomeCfg;

  friend bool operator==(const SpeciesParams&, const SpeciesParams&) = default;
};

// A registered species record, shared read-only by the registry and every
// snapshot of it.
using SpeciesParamsPtr = std::shared_ptr<const SpeciesParams>;
// A registered code list, shared read-only like the records. The registry
// never holds a null record or code list.
using WeightedCodesPtr = std::shared_ptr<const std::vector<WeightedCode>>;

// Species id -> record.
using SpeciesParamsMap = std::unordered_map<std::string, SpeciesParamsPtr>;
// Species id -> game entity codes.
using SpeciesCodesMap = std::unordered_map<std::string, WeightedCodesPtr>;
// Species id -> id of the mod that supplied it.
using SpeciesOwnersMap = std::unordered_map<std::string, std::string>;

}  // namespace fernmarch::simulation
