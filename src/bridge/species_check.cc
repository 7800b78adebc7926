/*
 * Tests the numeric fields of a species configuration and reports the first one that is out of
 * range. CheckSpeciesConfig feeds each value, with its protocol path, to one Checker, which keeps
 * the first problem and ignores later calls. The order of the calls therefore decides which field
 * is reported when several are wrong.
 */
#include "bridge/species_check.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "util/format.h"

namespace fernmarch::bridge {
namespace {

// As a default bound this means no limit on that side; infinite values themselves are still
// refused by the isfinite test.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The longest duration a species setting may give, in days (about 2,700
// years): far beyond any lifespan, yet small enough that world times built
// from it stay exact to a fraction of an hour.
constexpr double kMaxDays = 1e6;

// Collects the first problem of a configuration, field by field.
class Checker {
 public:
  // Both bounds are inclusive. NaN and the infinities fail even when no bounds are given, because
  // isfinite is tested as well as the range.
  void Number(const std::string& field, double value, double low = -kInf, double high = kInf) {
    if (problem_.has_value()) return;
    if (std::isfinite(value) && value >= low && value <= high) return;
    problem_ = SpeciesFieldProblem{field, util::FormatFloat(value), RangeText(low, high)};
  }
  // Zero and kMaxDays both pass; -1 or 1000001 is recorded as a problem.
  void Days(const std::string& field, double value) { Number(field, value, 0, kMaxDays); }

  // Callable only on an rvalue, since it moves the problem out and leaves the checker spent.
  std::optional<SpeciesFieldProblem> Result() && { return std::move(problem_); }

 private:
  // Words the range by which bounds are infinite: neither given, only a lower one, or both.
  static std::string RangeText(double low, double high) {
    if (low == -kInf && high == kInf) return "finite";
    if (high == kInf) return "finite, at least " + util::FormatFloat(low);
    return "finite, " + util::FormatFloat(low) + " to " + util::FormatFloat(high);
  }

  std::optional<SpeciesFieldProblem> problem_;
};

}  // namespace

std::optional<SpeciesFieldProblem> CheckSpeciesConfig(const v1::SpeciesConfig& config) {
  Checker check;
  // An unset submessage reads as protobuf's default instance, so population needs no presence
  // test, and its default values are what get checked.
  const v1::PopulationConfig& population = config.population();
  check.Number("population.growth_rate", population.growth_rate());
  check.Number("population.base_carrying_capacity", population.base_carrying_capacity(), 0);
  check.Number("population.min_population", population.min_population(), 0);
  check.Number("population.max_population", population.max_population(), 0);
  check.Number("population.predation_vulnerability", population.predation_vulnerability());
  // Indexes in the reported path count from zero, so a bad second entry is named
  // seasonal_presence[1].
  for (int i = 0; i < config.seasonal_presence_size(); ++i) {
    check.Number("seasonal_presence[" + std::to_string(i) + "]", config.seasonal_presence(i));
  }
  for (int i = 0; i < config.predation_size(); ++i) {
    const v1::PredationConfig& prey = config.predation(i);
    const std::string prefix = "predation[" + std::to_string(i) + "].";
    check.Number(prefix + "attack_rate", prey.attack_rate());
    check.Number(prefix + "handling_time", prey.handling_time());
    check.Number(prefix + "conversion_efficiency", prey.conversion_efficiency());
  }
  // Optional sections are checked only when present; an absent one adds no problem.
  if (config.has_climate_conditions()) {
    const v1::ClimateConditions& c = config.climate_conditions();
    check.Number("climate_conditions.min_temp", c.min_temp());
    check.Number("climate_conditions.max_temp", c.max_temp());
    check.Number("climate_conditions.min_rain", c.min_rain());
    check.Number("climate_conditions.max_rain", c.max_rain());
    check.Number("climate_conditions.min_forest", c.min_forest());
    check.Number("climate_conditions.max_forest", c.max_forest());
    check.Number("climate_conditions.min_shrubs", c.min_shrubs());
    check.Number("climate_conditions.max_shrubs", c.max_shrubs());
    check.Number("climate_conditions.min_forest_or_shrubs", c.min_forest_or_shrubs());
    check.Number("climate_conditions.min_y", c.min_y());
    check.Number("climate_conditions.max_y", c.max_y());
  }
  if (config.has_spawn_group_config()) {
    const v1::SpawnGroupConfig& s = config.spawn_group_config();
    check.Number("spawn_group_config.group_size_avg", s.group_size_avg());
    check.Number("spawn_group_config.group_size_var", s.group_size_var());
  }
  for (int i = 0; i < config.vs_entity_codes_size(); ++i) {
    check.Number("vs_entity_codes[" + std::to_string(i) + "].weight",
                 config.vs_entity_codes(i).weight());
  }
  if (config.has_lifecycle()) {
    const v1::LifecycleConfig& l = config.lifecycle();
    check.Days("lifecycle.maturity_days", l.maturity_days());
    check.Days("lifecycle.lifespan_days", l.lifespan_days());
    check.Days("lifecycle.gestation_days", l.gestation_days());
    // This is a fraction, not a duration, so it is bounded by 0 and 1 instead of going through
    // Days.
    check.Number("lifecycle.juvenile_mortality", l.juvenile_mortality(), 0, 1);
  }
  if (config.has_herd()) {
    const v1::HerdConfig& h = config.herd();
    check.Number("herd.cohesion_radius", h.cohesion_radius());
    check.Number("herd.wander_radius", h.wander_radius());
  }
  if (config.has_home()) {
    const v1::HomeConfig& h = config.home();
    check.Number("home.home_radius", h.home_radius());
    check.Days("home.establishment_days", h.establishment_days());
    check.Days("home.decay_days", h.decay_days());
  }
  return std::move(check).Result();
}

}  // namespace fernmarch::bridge
