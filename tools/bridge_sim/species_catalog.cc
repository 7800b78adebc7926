/*
 * Builds a fixed addon of two species, a deer and a wolf that hunts it, as protobuf messages, and
 * answers two lookups from it. The constructor fills addon_ once from Prey and Predator, and the
 * lookups search that same message, so a number changed in either function reaches both the addon
 * and the lookups. The species are tied together by kPreyId, which the wolf's predation entry
 * names.
 */
#include "species_catalog.h"

namespace fernmarch::bridge_sim {
namespace {

namespace v1 = fernmarch::v1;

// Appends one entity variant. The weights passed for each species add up to 1: 0.5 + 0.5 for the
// deer, 0.6 + 0.4 for the wolf.
void AddCode(v1::SpeciesConfig& species, const std::string& code, float weight) {
  v1::WeightedVsEntityCode* entry = species.add_vs_entity_codes();
  entry->set_code(code);
  entry->set_weight(weight);
}

// Each mutable_ call below hands back a pointer into deer, which keeps ownership, so the setters
// write straight into the message and nothing has to be copied back or freed.
v1::SpeciesConfig Prey() {
  v1::SpeciesConfig deer;
  deer.set_species_id(SpeciesCatalog::kPreyId);
  deer.set_display_name("Roe deer");
  deer.set_trophic_level(v1::TROPHIC_PRIMARY_CONSUMER);
  v1::PopulationConfig* population = deer.mutable_population();
  population->set_growth_rate(0.3f);
  population->set_base_carrying_capacity(30);
  population->set_min_population(2);
  population->set_max_population(60);
  population->set_predation_vulnerability(0.8f);
  // Twelve values, as many as the wolf's month loop adds. A repeated field keeps only their order,
  // so dropping one would move every later value a place forward.
  for (float presence : {0.6f, 0.6f, 0.8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.9f, 0.8f, 0.6f}) {
    deer.add_seasonal_presence(presence);
  }
  (*deer.mutable_habitat_preferences())["forest"] = 0.8f;
  (*deer.mutable_habitat_preferences())["plains"] = 0.5f;
  deer.set_territory_size_chunks(4);
  deer.set_default_sim_tier(v1::SIM_STANDARD);
  v1::MovementConfig* movement = deer.mutable_movement();
  movement->set_base_speed(0.04f);
  movement->set_uses_nav_graph(true);
  movement->set_wander_radius_chunks(1.5f);
  v1::ClimateConditions* climate = deer.mutable_climate_conditions();
  climate->set_min_temp(-5);
  climate->set_max_temp(32);
  climate->set_min_rain(0.1f);
  climate->set_max_rain(1.0f);
  v1::SpawnGroupConfig* group = deer.mutable_spawn_group_config();
  group->set_group_size_avg(3);
  group->set_group_size_var(1);
  group->set_try_only_surface(true);
  group->set_spawn_group("herbivores");
  AddCode(deer, "game:deer-roe-male", 0.5f);
  AddCode(deer, "game:deer-roe-female", 0.5f);
  v1::LifecycleConfig* lifecycle = deer.mutable_lifecycle();
  lifecycle->set_maturity_days(4);
  lifecycle->set_lifespan_days(120);
  lifecycle->set_gestation_days(10);
  lifecycle->set_litter_size_min(1);
  lifecycle->set_litter_size_max(2);
  for (int month : {3, 4, 5}) lifecycle->add_breeding_months(month);
  lifecycle->set_juvenile_entity_code("game:deer-roe-fawn");
  lifecycle->set_juvenile_mortality(0.1f);
  v1::HerdConfig* herd = deer.mutable_herd();
  herd->set_min_herd_size(2);
  herd->set_max_herd_size(8);
  herd->set_preferred_herd_size(4);
  herd->set_cohesion_radius(16);
  herd->set_wander_radius(48);
  herd->set_seasonal_circuit(true);
  v1::HomeConfig* home = deer.mutable_home();
  home->set_home_type("bedding-ground");
  home->set_home_radius(10);
  home->set_requires_mate(false);
  home->set_establishment_days(1);
  home->set_decay_days(8);
  home->set_entrance_size("none");
  return deer;
}

// Built like Prey but not field for field: the wolf lists habitat_types where the deer has
// weighted habitat_preferences, and it leaves the simulation tier, movement and rain limits unset.
// Code that reads both species has to allow for that.
v1::SpeciesConfig Predator() {
  v1::SpeciesConfig wolf;
  wolf.set_species_id(SpeciesCatalog::kPredatorId);
  wolf.set_display_name("Grey wolf");
  wolf.set_trophic_level(v1::TROPHIC_SECONDARY_CONSUMER);
  v1::PopulationConfig* population = wolf.mutable_population();
  population->set_growth_rate(0.05f);
  population->set_base_carrying_capacity(6);
  population->set_min_population(1);
  population->set_max_population(12);
  population->set_predation_vulnerability(0);
  for (int month = 0; month < 12; ++month) wolf.add_seasonal_presence(1.0f);
  // The id is the constant Prey sets as its own, so changing it cannot leave the wolf hunting a
  // species the addon lacks.
  v1::PredationConfig* hunt = wolf.add_predation();
  hunt->set_prey_species_id(SpeciesCatalog::kPreyId);
  hunt->set_attack_rate(0.4f);
  hunt->set_handling_time(0.2f);
  hunt->set_conversion_efficiency(0.1f);
  wolf.set_territory_size_chunks(12);
  v1::ClimateConditions* climate = wolf.mutable_climate_conditions();
  climate->set_min_temp(-10);
  climate->set_max_temp(28);
  // Wolves keep to cold and temperate land with some cover.
  for (const char* temperature : {"cold", "temperate", "warm"}) {
    // With the loops around it this adds 3 x 3 x 3 = 27 names, from cold-dry-grass to
    // warm-wet-forest, the cover changing fastest.
    for (const char* rain : {"dry", "moderate", "wet"}) {
      for (const char* cover : {"grass", "shrub", "forest"}) {
        wolf.add_habitat_types(std::string(temperature) + "-" + rain + "-" + cover);
      }
    }
  }
  v1::SpawnGroupConfig* group = wolf.mutable_spawn_group_config();
  group->set_group_size_avg(2);
  group->set_group_size_var(1);
  group->set_spawn_group("predators");
  AddCode(wolf, "game:wolf-male", 0.6f);
  AddCode(wolf, "game:wolf-female", 0.4f);
  v1::LifecycleConfig* lifecycle = wolf.mutable_lifecycle();
  lifecycle->set_maturity_days(6);
  lifecycle->set_lifespan_days(150);
  lifecycle->set_gestation_days(20);
  lifecycle->set_litter_size_min(2);
  lifecycle->set_litter_size_max(4);
  for (int month : {4, 5}) lifecycle->add_breeding_months(month);
  lifecycle->set_juvenile_entity_code("game:wolf-pup");
  lifecycle->set_juvenile_mortality(0.2f);
  v1::HerdConfig* pack = wolf.mutable_herd();
  pack->set_min_herd_size(2);
  pack->set_max_herd_size(6);
  pack->set_preferred_herd_size(4);
  pack->set_cohesion_radius(24);
  pack->set_wander_radius(96);
  v1::HomeConfig* den = wolf.mutable_home();
  den->set_home_type("den");
  den->set_home_radius(12);
  den->set_requires_mate(true);
  den->set_establishment_days(2);
  den->set_decay_days(10);
  den->set_entrance_size("small");
  return wolf;
}

}  // namespace

// The deer becomes species 0 and the wolf species 1; the lookups go by id and do not depend on
// that order.
SpeciesCatalog::SpeciesCatalog() {
  addon_.set_mod_id(kModId);
  addon_.set_version("1.0.0");
  *addon_.add_species() = Prey();
  *addon_.add_species() = Predator();
}

// A linear scan is enough for two entries. Ids are compared whole, prefix included: kPreyId gives
// 120, while a bare "deer" gives 0.
double SpeciesCatalog::LifespanDays(const std::string& speciesId) const {
  for (const v1::SpeciesConfig& species : addon_.species()) {
    if (species.species_id() == speciesId) return species.lifecycle().lifespan_days();
  }
  return 0;
}

// Same scan as LifespanDays, but the fallback is a nonzero radius. The deer gives 10 and the wolf
// 12.
double SpeciesCatalog::HomeRadius(const std::string& speciesId) const {
  for (const v1::SpeciesConfig& species : addon_.species()) {
    if (species.species_id() == speciesId) return species.home().home_radius();
  }
  return 8;
}

}  // namespace fernmarch::bridge_sim
