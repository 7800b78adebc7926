#pragma once

#include "bridge/fernmarch_service.h"
#include "simulation/engine.h"
#include "store/entity_store.h"
#include "store/settlement_store.h"
#include "web/providers.h"

namespace fernmarch::app {

// The dashboard's nine provider roles, served by the bridge service (loaded
// chunks, players, spawn point, calendar) and by the engine and the stores it
// works on (patches, species, homes, settlements, population history). Every view is built from
// copies: patch contents are read inside the engine's shared pass over the
// patches, the rest through the stores' and the service's own locks.
//
// Safe for concurrent use; holds only references, which must outlive it.
class DashboardProviders final : public web::ChunkProvider,
                                 public web::PlayerProvider,
                                 public web::SpawnOffsetProvider,
                                 public web::CalendarProvider,
                                 public web::PatchProvider,
                                 public web::SpeciesProvider,
                                 public web::SettlementProvider,
                                 public web::HomeProvider,
                                 public web::HistoryProvider {
 public:
  DashboardProviders(const bridge::FernmarchService& service, simulation::Engine& engine,
                     const store::EntityStore& entityStore,
                     const store::SettlementStore& settlementStore);

  // All nine roles of this object.
  web::Providers Roles() const;

  std::vector<std::pair<int32_t, int32_t>> LoadedChunks() const override;
  std::vector<web::PlayerInfo> Players() const override;
  std::pair<double, double> SpawnOffset() const override;
  web::CalendarInfo CalendarDate() const override;
  int PatchCount() const override;
  std::vector<web::PatchInfo> Patches() const override;
  std::vector<web::SpeciesInfo> Species() const override;
  int SettlementCount() const override;
  std::vector<web::SettlementInfo> Settlements() const override;
  int HomeCount() const override;
  std::vector<web::HomeInfo> Homes() const override;
  web::PopulationSeriesInfo PatchHistory(const std::string& patchID,
                                         const std::string& speciesID) const override;
  web::PopulationSeriesInfo WorldHistory(const std::string& speciesID) const override;

 private:
  // Constant after construction.
  const bridge::FernmarchService& service_;
  simulation::Engine& engine_;
  const store::EntityStore& entityStore_;
  const store::SettlementStore& settlementStore_;
};

}  // namespace fernmarch::app
