/*
 * Runs a species' numbers one after another through a Checker, which keeps the first failure and
 * ignores what follows. The order of the calls in CheckSpeciesParams therefore decides which
 * problem is reported when several fields are bad. There is no early exit: the function walks on
 * to its end and then moves the result out. Each field is judged by itself, with no comparison
 * between a minimum and its maximum.
 */
#include "simulation/species_check.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "util/format.h"

namespace fernmarch::simulation {
namespace {

// Stands for a missing bound; RangeText recognises it by exact comparison, so a side is left open
// by passing this very value.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The longest duration a species setting may give, in days (about 2,700
// years): far beyond any lifespan, yet small enough that world times built
// from it stay exact to a fraction of an hour.
constexpr double kMaxDays = 1e6;

// Collects the first problem of a configuration, field by field.
class Checker {
 public:
  // Both bounds are inclusive: a juvenile mortality of 1 passes, while 1.5 is stored with the
  // range text built from 0 and 1. Float fields widen to double exactly, so the comparison adds no
  // rounding.
  void Number(const std::string& field, double value, double low = -kInf, double high = kInf) {
    if (problem_.has_value()) return;
    // With the default bounds an infinity would satisfy both comparisons, so isfinite is what
    // rejects it.
    if (std::isfinite(value) && value >= low && value <= high) return;
    problem_ = SpeciesFieldProblem{field, util::FormatFloat(value), RangeText(low, high)};
  }
  void Days(const std::string& field, double value) { Number(field, value, 0, kMaxDays); }

  // Callable on an rvalue only, since it moves the strings out; the checker is spent afterwards.
  std::optional<SpeciesFieldProblem> Result() && { return std::move(problem_); }

 private:
  // Expects a finite high to come with a finite low, as in every call here.
  static std::string RangeText(double low, double high) {
    if (low == -kInf && high == kInf) return "finite";
    if (high == kInf) return "finite, at least " + util::FormatFloat(low);
    return "finite, " + util::FormatFloat(low) + " to " + util::FormatFloat(high);
  }

  std::optional<SpeciesFieldProblem> problem_;
};

}  // namespace

std::optional<SpeciesFieldProblem> CheckSpeciesParams(const SpeciesParams& params,
                                                      const std::vector<WeightedCode>& codes) {
  Checker check;
  check.Number("population.growth_rate", params.GrowthRate);
  check.Number("population.base_carrying_capacity", params.CarryingCap, 0);
  check.Number("population.min_population", params.MinPop, 0);
  check.Number("population.max_population", params.MaxPop, 0);
  check.Number("population.predation_vulnerability", params.PredationVulnerability);
  for (size_t i = 0; i < params.SeasonalPresence.size(); ++i) {
    check.Number("seasonal_presence[" + std::to_string(i) + "]", params.SeasonalPresence[i]);
  }
  for (size_t i = 0; i < params.PreysOn.size(); ++i) {
    const PredationParams& prey = params.PreysOn[i];
    // Indexes count from 0, so the second prey's rate is reported as "predation[1].attack_rate".
    const std::string prefix = "predation[" + std::to_string(i) + "].";
    check.Number(prefix + "attack_rate", prey.AttackRate);
    check.Number(prefix + "handling_time", prey.HandlingTime);
    check.Number(prefix + "conversion_efficiency", prey.ConversionEfficiency);
  }
  if (params.Climate.has_value()) {
    const ClimateRange& c = *params.Climate;
    check.Number("climate_conditions.min_temp", c.MinTemp);
    check.Number("climate_conditions.max_temp", c.MaxTemp);
    check.Number("climate_conditions.min_rain", c.MinRain);
    check.Number("climate_conditions.max_rain", c.MaxRain);
    check.Number("climate_conditions.min_forest", c.MinForest);
    check.Number("climate_conditions.max_forest", c.MaxForest);
    check.Number("climate_conditions.min_shrubs", c.MinShrubs);
    check.Number("climate_conditions.max_shrubs", c.MaxShrubs);
    check.Number("climate_conditions.min_forest_or_shrubs", c.MinForestOrShrubs);
    check.Number("climate_conditions.min_y", c.MinY);
    check.Number("climate_conditions.max_y", c.MaxY);
  }
  if (params.SpawnInfo.has_value()) {
    check.Number("spawn_group_config.group_size_avg", params.SpawnInfo->GroupSizeAvg);
    check.Number("spawn_group_config.group_size_var", params.SpawnInfo->GroupSizeVar);
  }
  // A bad weight is reported ahead of a bad lifecycle, herd or home value because this loop runs
  // first.
  for (size_t i = 0; i < codes.size(); ++i) {
    check.Number("vs_entity_codes[" + std::to_string(i) + "].weight", codes[i].Weight);
  }
  // Integer fields such as the litter sizes cannot hold NaN or infinity and are not passed to the
  // checker.
  if (params.Lifecycle.has_value()) {
    const LifecycleConfig& l = *params.Lifecycle;
    check.Days("lifecycle.maturity_days", l.MaturityDays);
    check.Days("lifecycle.lifespan_days", l.LifespanDays);
    check.Days("lifecycle.gestation_days", l.GestationDays);
    check.Number("lifecycle.juvenile_mortality", l.JuvenileMortality, 0, 1);
  }
  if (params.HerdCfg.has_value()) {
    check.Number("herd.cohesion_radius", params.HerdCfg->CohesionRadius);
    check.Number("herd.wander_radius", params.HerdCfg->WanderRadius);
  }
  if (params.HomeCfg.has_value()) {
    const HomeConfig& h = *params.HomeCfg;
    check.Number("home.home_radius", h.HomeRadius);
    check.Days("home.establishment_days", h.EstablishmentDays);
    check.Days("home.decay_days", h.DecayDays);
  }
  return std::move(check).Result();
}

}  // namespace fernmarch::simulation
