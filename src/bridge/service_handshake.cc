// Handshake and heartbeat: the world's identity and the purge when it
// changes, species registration, the clock, the calendar and the tick.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/fernmarch_service.h"
#include "bridge/finite_guard.h"
#include "persist/db.h"
#include "simulation/engine.h"
#include "simulation/species.h"
#include "simulation/species_check.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "store/settlement_store.h"
#include "store/work_order_store.h"
#include "util/format.h"
#include "world/climate_region_store.h"
#include "world/clock.h"
#include "world/region_store.h"
#include "world/terrain_store.h"

namespace fernmarch::bridge {
namespace {

// The server's wall clock in whole seconds since 1970-01-01 UTC.
double WholeSecondsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// printf's %.<precision>f, with NaN and the infinities written as NaN, +Inf
// and -Inf.
std::string Fixed(double value, int precision) {
  if (!std::isfinite(value)) return util::FormatFloat(value);
  return fmt::format("{:.{}f}", value, precision);
}

// One species of a handshake, converted for the engine.
struct SpeciesRegistration {
  simulation::SpeciesParams params;
  std::vector<simulation::WeightedCode> codes;
  std::string owner;
};

// Field by field, without defaults: whatever the bridge left out stays zero,
// and each optional block is present exactly when its message is.
SpeciesRegistration ConvertSpecies(const v1::SpeciesConfig& config, const std::string& addonModId) {
  SpeciesRegistration out;
  simulation::SpeciesParams& p = out.params;
  p.SpeciesID = config.species_id();

  const v1::PopulationConfig& population = config.population();
  p.GrowthRate = population.growth_rate();
  p.CarryingCap = population.base_carrying_capacity();
  p.MinPop = population.min_population();
  p.MaxPop = population.max_population();
  p.PredationVulnerability = population.predation_vulnerability();

  const int months = std::min(config.seasonal_presence_size(), 12);
  for (int i = 0; i < months; ++i) p.SeasonalPresence[i] = config.seasonal_presence(i);

  for (const v1::PredationConfig& prey : config.predation()) {
    p.PreysOn.push_back(simulation::PredationParams{
        .PreySpeciesID = prey.prey_species_id(),
        .AttackRate = prey.attack_rate(),
        .HandlingTime = prey.handling_time(),
        .ConversionEfficiency = prey.conversion_efficiency(),
    });
  }

  if (config.has_climate_conditions()) {
    const v1::ClimateConditions& c = config.climate_conditions();
    p.Climate = simulation::ClimateRange{
        .MinTemp = c.min_temp(),
        .MaxTemp = c.max_temp(),
        .MinRain = c.min_rain(),
        .MaxRain = c.max_rain(),
        .MinForest = c.min_forest(),
        .MaxForest = c.max_forest(),
        .MinShrubs = c.min_shrubs(),
        .MaxShrubs = c.max_shrubs(),
        .MinForestOrShrubs = c.min_forest_or_shrubs(),
        .MinY = c.min_y(),
        .MaxY = c.max_y(),
    };
  }

  if (config.has_spawn_group_config()) {
    const v1::SpawnGroupConfig& s = config.spawn_group_config();
    p.SpawnInfo = simulation::SpawnGroupInfo{
        .GroupSizeAvg = s.group_size_avg(),
        .GroupSizeVar = s.group_size_var(),
        .CompanionCodes = {s.companion_codes().begin(), s.companion_codes().end()},
        .TryOnlySurface = s.try_only_surface(),
        .SpawnGroup = s.spawn_group(),
    };
  }

  p.HabitatTypes.assign(config.habitat_types().begin(), config.habitat_types().end());

  if (config.has_lifecycle()) {
    const v1::LifecycleConfig& l = config.lifecycle();
    p.Lifecycle = simulation::LifecycleConfig{
        .MaturityDays = l.maturity_days(),
        .LifespanDays = l.lifespan_days(),
        .GestationDays = l.gestation_days(),
        .LitterSizeMin = l.litter_size_min(),
        .LitterSizeMax = l.litter_size_max(),
        .BreedingMonths = {l.breeding_months().begin(), l.breeding_months().end()},
        .JuvenileEntityCode = l.juvenile_entity_code(),
        .JuvenileMortality = l.juvenile_mortality(),
    };
  }

  if (config.has_herd()) {
    const v1::HerdConfig& h = config.herd();
    p.HerdCfg = simulation::HerdConfig{
        .MinHerdSize = h.min_herd_size(),
        .MaxHerdSize = h.max_herd_size(),
        .PreferredHerdSize = h.preferred_herd_size(),
        .CohesionRadius = h.cohesion_radius(),
        .WanderRadius = h.wander_radius(),
        .SeasonalCircuit = h.seasonal_circuit(),
    };
  }

  if (config.has_home()) {
    const v1::HomeConfig& h = config.home();
    p.HomeCfg = simulation::HomeConfig{
        .HomeType = h.home_type(),
        .HomeRadius = h.home_radius(),
        .RequiresMate = h.requires_mate(),
        .EstablishmentDays = h.establishment_days(),
        .DecayDays = h.decay_days(),
        .EntranceSize = h.entrance_size(),
    };
  }

  out.codes.reserve(config.vs_entity_codes_size());
  for (const v1::WeightedVsEntityCode& code : config.vs_entity_codes()) {
    out.codes.push_back(simulation::WeightedCode{.Code = code.code(), .Weight = code.weight()});
  }
  out.owner = config.owner_mod_id().empty() ? addonModId : config.owner_mod_id();
  return out;
}

}  // namespace

grpc::Status FernmarchService::Handshake(grpc::ServerContext* /*context*/,
                                         const v1::HandshakeRequest* request,
                                         v1::HandshakeResponse* response) {
  const std::string& newId = request->server_id();
  const std::string previousId =
      world_.Connect(newId, request->default_spawn_x(), request->default_spawn_z());

  FiniteGuard guard(logger_, "Handshake");
  if (guard.AcceptWorldTime(request->world_time())) clock_.SetWorldTime(request->world_time());

  logger_.Logf(
      "VS bridge connected: server_id={}, world_time={}, season={}, addons={}, spawn=({},{})",
      newId, Fixed(request->world_time(), 1), request->current_season(), request->addons_size(),
      Fixed(request->default_spawn_x(), 0), Fixed(request->default_spawn_z(), 0));

  if (worldChanged(previousId, newId)) {
    logger_.Logf("World change detected (old={}, new={}) — purging all data", previousId, newId);
    purgeWorldState();
  }

  persistStep("failed to save server_id", [&](persist::DB& db) { return db.SaveServerId(newId); });

  for (const v1::AddonConfig& addon : request->addons()) registerAddonSpecies(addon);

  response->set_success(true);
  response->set_eco_server_time(WholeSecondsNow());
  return grpc::Status::OK;
}

bool FernmarchService::worldChanged(const std::string& previousId, const std::string& newId) {
  if (!previousId.empty()) return previousId != newId;
  if (db_ == nullptr) return false;
  // After a restart the identity stored in the database decides. A read that
  // fails says nothing about the stored world: taking it for "none stored"
  // would purge the loaded world (and the next flush would empty its tables)
  // whenever the database is briefly unreachable, so the state is kept.
  util::StatusOr<std::string> stored = db_->LoadServerId();
  if (!stored.ok()) {
    logger_.Logf("Warning: failed to read the stored server_id: {}; keeping the loaded state",
                 stored.status().message());
    return false;
  }
  const std::string& storedId = *stored;
  if (storedId.empty()) {
    if (entityStore_.Count() == 0) return false;
    logger_.Log("Found data with no stored server_id — treating as stale");
    return true;
  }
  return storedId != newId;
}

void FernmarchService::purgeWorldState() {
  entityStore_.Clear();
  regionStore_.Clear();
  terrainStore_.Clear();
  simEngine_.Clear();
  eventLog_.Clear();
  loadedChunks_.Clear();
  players_.Clear();
  settlementStore_.Clear();
  climateStore_.Clear();
  workOrderStore_.Clear();
  // Memory is already cleared whether or not the tables empty.
  persistStep("failed to purge database", [](persist::DB& db) { return db.PurgeAll(); });
}

void FernmarchService::registerAddonSpecies(const v1::AddonConfig& addon) {
  logger_.Logf("  addon: {} v{} ({} species)", addon.mod_id(), addon.version(),
               addon.species_size());
  // New species beyond the registry's bound are refused, with one line for
  // the addon however many there are.
  int refusedAtBound = 0;
  for (const v1::SpeciesConfig& config : addon.species()) {
    if (!config.has_population()) continue;
    // A number the simulation cannot use (NaN, an infinity, a negative
    // capacity, a lifespan of millions of years) would reach every patch and
    // creature of the species: the species is refused, the rest goes on.
    // Every number converts exactly (the protocol's floats widen to doubles
    // or stay floats), so checking the converted record checks what was sent.
    SpeciesRegistration species = ConvertSpecies(config, addon.mod_id());
    if (const std::optional<simulation::SpeciesFieldProblem> problem =
            simulation::CheckSpeciesParams(species.params, species.codes)) {
      logger_.Logf("Warning: Handshake: refused species {}: {} is {} (must be {})",
                   util::Quote(config.species_id()), problem->field, problem->value,
                   problem->range);
      continue;
    }
    if (species.codes.empty()) {
      logger_.Logf("  skipping species {} — no VS entity codes (source mod not installed?)",
                   config.species_id());
      continue;
    }
    if (!simEngine_.RegisterSpecies(species.params, species.codes, species.owner)) {
      ++refusedAtBound;
      continue;
    }
    // The species stays registered even if it cannot be stored.
    persistStep(fmt::format("failed to persist species config {}", config.species_id()),
                [&](persist::DB& db) {
                  return db.SaveSpeciesConfig(species.params, species.codes, species.owner);
                });
  }
  if (refusedAtBound > 0) {
    logger_.Logf(
        "Warning: Handshake: species registry full ({} species); refused {} new species "
        "of addon {}",
        simEngine_.SpeciesCount(), refusedAtBound, addon.mod_id());
  }
}

grpc::Status FernmarchService::Heartbeat(grpc::ServerContext* /*context*/,
                                         const v1::HeartbeatRequest* request,
                                         v1::HeartbeatResponse* response) {
  world_.SetCalendar(Calendar{.year = request->year(),
                              .month = request->month(),
                              .dayOfMonth = request->day_of_month(),
                              .hourOfDay = request->hour_of_day()});

  const double worldTime = request->world_time();
  FiniteGuard guard(logger_, "Heartbeat");
  if (guard.AcceptWorldTime(worldTime)) {
    clock_.SetWorldTime(worldTime);
    // The tick runs inside the call; the bridge waits for it.
    if (simEngine_.HasSpecies() && simEngine_.HasPatches()) simEngine_.TickAllPatches(worldTime);
  }

  response->set_eco_server_time(WholeSecondsNow());
  response->set_entity_count(static_cast<int64_t>(entityStore_.Count()));
  response->set_active_regions(regionStore_.Count());
  return grpc::Status::OK;
}

}  // namespace fernmarch::bridge
