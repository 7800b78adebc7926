#pragma once

#include <cstddef>
#include <utility>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::testing {

// Fresh stores and an engine over them, wired as the process wires them: the
// patch store is built before the engine and handed to it. Members are built
// in the order listed and destroyed in reverse, so the engine never outlives
// a store. Tests reach the stores directly to set up and check the world.
struct EngineWithStores {
  explicit EngineWithStores(util::Logger& logger, simulation::EngineOptions options = {},
                            size_t eventLogCapacity = store::EventLog::kDefaultCapacity)
      : events(eventLogCapacity),
        engine(patches, entities, events, terrain, logger, std::move(options)) {}

  store::EntityStore entities;
  store::EventLog events;
  world::TerrainStore terrain;
  simulation::PatchStore patches;
  simulation::Engine engine;
};

}  // namespace fernmarch::testing
