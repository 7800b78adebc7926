#include "app/components.h"

namespace fernmarch::app {

namespace {
constexpr size_t kEventLogCapacity = 1000;
}  // namespace

Components::Components(const Flags& flags, util::Logger& logger)
    : flags_(flags), logger_(logger) {
  entityStore_ = std::make_unique<store::EntityStore>();
  regionStore_ = std::make_unique<world::RegionStore>();
  terrainStore_ = std::make_unique<world::TerrainStore>();
  eventLog_ = std::make_unique<store::EventLog>(kEventLogCapacity);
  clock_ = std::make_unique<world::Clock>();
  settlementStore_ = std::make_unique<store::SettlementStore>();
  workOrderStore_ = std::make_unique<store::WorkOrderStore>();
  climateStore_ = std::make_unique<world::ClimateRegionStore>();
  service_ = std::make_unique<bridge::FernmarchService>(logger_);
}

Components::~Components() = default;

util::Status Components::ConnectAndLoad() {
  // The database arrives with persistence; without --db there is nothing to do.
  return util::Status::Ok();
}

void Components::RegisterTestSpeciesIfAsked() {}

void Components::StartWeb() {}

void Components::Shutdown() {}

}  // namespace fernmarch::app
