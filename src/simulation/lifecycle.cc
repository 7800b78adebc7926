#include "simulation/lifecycle.h"

#include <fmt/format.h>

#include <algorithm>

#include "simulation/population.h"

namespace fernmarch::simulation {
namespace {

// Maturity assumed when backdating a creature of a species without one.
constexpr double kAssumedMaturityDays = 30;
// Offspring land within this many blocks of the parent on each axis.
constexpr double kOffspringSpread = 3;
constexpr float kOffspringHealth = 20;
constexpr float kOffspringSaturation = 10;

}  // namespace

std::string_view AgeStageAt(double ageDays, const LifecycleConfig& lifecycle) {
  const double maturity = lifecycle.MaturityDays;
  const double lifespan = lifecycle.LifespanDays;
  if (ageDays < 0.4 * maturity) return kStageJuvenile;
  if (ageDays < maturity) return kStageSubadult;
  if (lifespan > 0 && ageDays > 0.8 * lifespan) return kStageElder;
  return kStageAdult;
}

bool PastLifespan(double ageDays, const LifecycleConfig& lifecycle) {
  return lifecycle.LifespanDays > 0 && ageDays > lifecycle.LifespanDays;
}

double BackdatedBirthTime(double worldTime, const LifecycleConfig& lifecycle) {
  const double maturity =
      lifecycle.MaturityDays > 0 ? lifecycle.MaturityDays : kAssumedMaturityDays;
  return worldTime - (maturity + 1) * kHoursPerDay;
}

bool InGestation(double lastBreedTime, double worldTime, const LifecycleConfig& lifecycle) {
  return lastBreedTime > 0 && lifecycle.GestationDays > 0 &&
         (worldTime - lastBreedTime) / kHoursPerDay < lifecycle.GestationDays;
}

int LitterSize(const LifecycleConfig& lifecycle, util::Random& random) {
  // 64-bit arithmetic: the configured bounds come from the game and may be
  // anywhere in the int range.
  int64_t litter = lifecycle.LitterSizeMin;
  if (lifecycle.LitterSizeMax > lifecycle.LitterSizeMin) {
    const int64_t span = int64_t{lifecycle.LitterSizeMax} - lifecycle.LitterSizeMin;
    litter += random.Intn(span + 1);
  }
  // A configuration asking for millions of young would exhaust memory.
  return static_cast<int>(std::clamp<int64_t>(litter, 0, kMaxLitterSize));
}

store::EcoEntity CreateOffspring(const std::string& speciesID, const store::EcoEntity& parent,
                                 const LifecycleConfig& lifecycle, const std::string& ownerModID,
                                 double worldTime, util::Random& random) {
  store::EcoEntity child;
  child.UUID = fmt::format("{}-juv-{}", speciesID, random.Int63());
  child.X = parent.X + 2 * kOffspringSpread * (random.Float64() - 0.5);
  child.Z = parent.Z + 2 * kOffspringSpread * (random.Float64() - 0.5);
  child.Y = parent.Y;
  child.SpeciesID = speciesID;
  child.OwnerModID = ownerModID;
  child.SimState = "idle";
  child.Health = kOffspringHealth;
  child.Saturation = kOffspringSaturation;
  child.VsCode = lifecycle.JuvenileEntityCode;
  child.BirthTime = worldTime;
  child.AgeStage = std::string(kStageJuvenile);
  child.ParentUUID = parent.UUID;
  return child;
}

}  // namespace fernmarch::simulation
