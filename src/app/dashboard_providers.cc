/*
 * Answers the dashboard's queries by copying live state out of the engine, the stores and the
 * bridge service into plain web structs. Nothing is cached here: a call asks its source again, so
 * a count and the matching list fetched just after it can disagree if the world changed in
 * between. Roles publishes this one object under each provider interface, and callers reach the
 * query methods through those.
 */
#include "app/dashboard_providers.h"

#include <utility>

namespace fernmarch::app {
namespace {

// Rebuilds the per-species values as a map of its own, so the result no longer depends on the
// patch they were read from.
std::map<std::string, double> copyValues(const simulation::SpeciesValues& values) {
  std::map<std::string, double> out;
  for (const auto& [species, value] : values) out.emplace(species, value);
  return out;
}

// Takes the series by value so that its two vectors can be moved into the result rather than
// copied a second time.
web::PopulationSeriesInfo seriesInfo(simulation::PopulationSeries series, size_t capacity) {
  return web::PopulationSeriesInfo{std::move(series.Times), std::move(series.Populations),
                                   capacity};
}

}  // namespace

DashboardProviders::DashboardProviders(const bridge::FernmarchService& service,
                                       simulation::Engine& engine,
                                       const store::EntityStore& entityStore,
                                       const store::SettlementStore& settlementStore)
    : service_(service),
      engine_(engine),
      entityStore_(entityStore),
      settlementStore_(settlementStore) {}

// The roles point back at this object, so they must not be used after it is destroyed. A further
// provider interface needs an assignment here as well as a base class.
web::Providers DashboardProviders::Roles() const {
  web::Providers roles;
  roles.chunks = this;
  roles.players = this;
  roles.spawn = this;
  roles.calendar = this;
  roles.patches = this;
  roles.species = this;
  roles.settlements = this;
  roles.homes = this;
  roles.history = this;
  return roles;
}

std::vector<std::pair<int32_t, int32_t>> DashboardProviders::LoadedChunks() const {
  return service_.loadedChunks().Snapshot();
}

std::vector<web::PlayerInfo> DashboardProviders::Players() const {
  std::vector<web::PlayerInfo> players;
  // The non-const reference allows the strings to be moved out of the returned list, which is not
  // read again afterwards.
  for (bridge::PlayerInfo& player : service_.Players()) {
    players.push_back(web::PlayerInfo{std::move(player.UID), std::move(player.Name), player.X,
                                      player.Y, player.Z, std::move(player.GameMode)});
  }
  return players;
}

std::pair<double, double> DashboardProviders::SpawnOffset() const {
  return service_.worldIdentity().SpawnOffset();
}

web::CalendarInfo DashboardProviders::CalendarDate() const {
  // One reading supplies all four fields; asking for them separately could mix the hour of one day
  // with the date of the next.
  const bridge::Calendar calendar = service_.worldIdentity().CalendarDate();
  return web::CalendarInfo{calendar.year, calendar.month, calendar.dayOfMonth, calendar.hourOfDay};
}

int DashboardProviders::PatchCount() const { return engine_.PatchCount(); }

std::vector<web::PatchInfo> DashboardProviders::Patches() const {
  std::vector<web::PatchInfo> patches;
  // The patch is only borrowed during this callback, so everything the dashboard needs is copied
  // into info before it returns.
  engine_.VisitPatches([&](const simulation::HabitatPatch& patch) {
    web::PatchInfo info;
    info.ID = patch.ID;
    info.HabitatType = patch.HabitatType.String();
    info.ChunkCount = patch.Area();
    info.Chunks = patch.Chunks;
    info.Populations = copyValues(patch.Populations);
    info.CarryingCaps = copyValues(patch.CarryingCaps);
    info.HuntingPressure = copyValues(patch.HuntingPressure);
    info.Neighbors.reserve(patch.Neighbors.size());
    for (const simulation::PatchEdge& edge : patch.Neighbors) {
      info.Neighbors.push_back({edge.TargetPatchID, edge.BorderLength, edge.Permeability});
    }
    // A patch without chunks has no centre: the guard avoids dividing by zero and leaves CenterX
    // and CenterZ as web::PatchInfo initialises them.
    if (!patch.Chunks.empty()) {
      double sumX = 0;
      double sumZ = 0;
      for (const auto& [x, z] : patch.Chunks) {
        // Turns a chunk index into the middle of its 32-wide square, then averages over the
        // chunks. Chunks (0,0) and (1,0) give X = (16 + 48) / 2 = 32 and Z = 16; chunk -1 has its
        // middle at -16. The cast comes before the multiplication so that large indices cannot
        // overflow an integer.
        sumX += static_cast<double>(x) * 32 + 16;
        sumZ += static_cast<double>(z) * 32 + 16;
      }
      info.CenterX = sumX / static_cast<double>(patch.Chunks.size());
      info.CenterZ = sumZ / static_cast<double>(patch.Chunks.size());
    }
    patches.push_back(std::move(info));
  });
  return patches;
}

std::vector<web::SpeciesInfo> DashboardProviders::Species() const {
  // Parameters, owners and entity codes all come from this one snapshot. The loop is driven by the
  // parameters, so an id found only among the owners or codes is not listed.
  const simulation::SpeciesSnapshotMaps snapshot = engine_.SpeciesSnapshot();
  std::vector<web::SpeciesInfo> species;
  species.reserve(snapshot.params.size());
  for (const auto& [id, params] : snapshot.params) {
    web::SpeciesInfo info;
    info.SpeciesID = id;
    // A species without a recorded owner is still listed, with OwnerModID left at its initial
    // value.
    if (const auto owner = snapshot.owners.find(id); owner != snapshot.owners.end()) {
      info.OwnerModID = owner->second;
    }
    info.GrowthRate = params->GrowthRate;
    info.CarryingCap = params->CarryingCap;
    info.MinPop = params->MinPop;
    info.MaxPop = params->MaxPop;
    if (const auto codes = snapshot.codes.find(id); codes != snapshot.codes.end()) {
      // Only the code strings are passed on; their weights are dropped.
      for (const simulation::WeightedCode& code : *codes->second) {
        info.VsEntityCodes.push_back(code.Code);
      }
    }
    // Being a predator is derived, not stored: one entry in PreysOn is enough to set the flag, and
    // the same entries fill PreySpecies below.
    info.IsPredator = !params->PreysOn.empty();
    for (const simulation::PredationParams& prey : params->PreysOn) {
      info.PreySpecies.push_back(prey.PreySpeciesID);
    }
    info.HasLifecycle = params->Lifecycle.has_value();
    info.HasHome = params->HomeCfg.has_value();
    species.push_back(std::move(info));
  }
  return species;
}

int DashboardProviders::SettlementCount() const {
  return static_cast<int>(settlementStore_.Count());
}

std::vector<web::SettlementInfo> DashboardProviders::Settlements() const {
  std::vector<web::SettlementInfo> settlements;
  for (const store::Settlement& s : settlementStore_.All()) {
    // The values are matched to fields by position, so this list must follow the field order of
    // web::SettlementInfo; swapping two fields of the same type there would still compile but show
    // wrong data.
    settlements.push_back({s.VillageID, s.VillageName, s.VillageType, s.Biome, s.CenterX, s.CenterY,
                           s.CenterZ, s.VillageRadius, s.CreatedGameTime, 0});
  }
  return settlements;
}

int DashboardProviders::HomeCount() const { return engine_.HomeManager().Count(); }

std::vector<web::HomeInfo> DashboardProviders::Homes() const {
  std::vector<web::HomeInfo> homes;
  for (const simulation::HomeRecord& home : engine_.HomeManager().All()) {
    web::HomeInfo info;
    info.OwnerUUID = home.OwnerUUID;
    // The owner is looked up after the list of homes was taken, so it may be missing from the
    // entity store by now. The home is then still reported, without a species.
    if (std::optional<store::EcoEntity> owner = entityStore_.Get(home.OwnerUUID)) {
      info.SpeciesID = owner->SpeciesID;
    }
    info.X = home.X;
    info.Y = home.Y;
    info.Z = home.Z;
    info.HomeType = home.HomeType;
    info.State = home.State;
    info.MateUUID = home.MateUUID;
    homes.push_back(std::move(info));
  }
  return homes;
}

web::PopulationSeriesInfo DashboardProviders::PatchHistory(const std::string& patchID,
                                                           const std::string& speciesID) const {
  const simulation::PopulationHistory& history = engine_.PopulationHistory();
  // The capacity is read from the same history as the series, so the caller can tell how full the
  // series is.
  return seriesInfo(history.Patch(patchID, speciesID), history.capacity());
}

web::PopulationSeriesInfo DashboardProviders::WorldHistory(const std::string& speciesID) const {
  const simulation::PopulationHistory& history = engine_.PopulationHistory();
  return seriesInfo(history.World(speciesID), history.capacity());
}

}  // namespace fernmarch::app
