// Chunk load and unload, terrain export and terrain queries: the loaded-chunk
// set, the regions of loaded chunks, the terrain store and the creatures
// handed back when a chunk loads.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "bridge/finite_guard.h"
#include "persist/db.h"
#include "persist/terrain_record.h"
#include "simulation/engine.h"
#include "simulation/lifecycle_notices.h"
#include "store/entity_store.h"
#include "util/format.h"
#include "util/grid.h"
#include "world/chunk_nav_node.h"
#include "world/region_store.h"
#include "world/terrain_store.h"

namespace fernmarch::bridge {
namespace {

// Two bytes per height, high byte first: the low 16 bits of each value.
std::string PackHeights(const google::protobuf::RepeatedField<int32_t>& heights) {
  std::string bytes;
  // Each height takes two bytes, so 1024 heights reserve 2048 bytes and the loop never has to
  // regrow the string.
  bytes.reserve(static_cast<size_t>(heights.size()) * 2);
  for (const int32_t height : heights) {
    // Going through uint32_t keeps the value modulo 65536, so only 0 to 65535 come back unchanged
    // from UnpackHeights: 300 is 0x012C and gives the bytes 0x01, 0x2C, while -1 gives 0xFF, 0xFF
    // and reads back as 65535.
    const auto bits = static_cast<uint16_t>(static_cast<uint32_t>(height));
    bytes.push_back(static_cast<char>(bits >> 8));
    bytes.push_back(static_cast<char>(bits & 0xff));
  }
  return bytes;
}

// The heights PackHeights wrote, each read as an unsigned 16-bit number; a
// trailing odd byte is dropped.
void UnpackHeights(const std::string& bytes, google::protobuf::RepeatedField<int32_t>& heights) {
  heights.Reserve(static_cast<int>(bytes.size() / 2));
  // Testing i + 1 rather than size() - 1 keeps an empty string from wrapping the unsigned size.
  // With 5 bytes the loop reads pairs at 0 and 2 and stops at 4.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // char may be signed, so both bytes go through uint8_t first; otherwise 0x90 could count as
    // -112 instead of 144. The bytes 0x01, 0x2C give 1 * 256 + 44 = 300.
    const auto high = static_cast<uint8_t>(bytes[i]);
    const auto low = static_cast<uint8_t>(bytes[i + 1]);
    heights.Add(int32_t{high} * 256 + int32_t{low});
  }
}

// The terrain store's node for the chunk; passability and links are left to
// the store. Annotation values are bytes and are kept as they came, valid
// text or not.
world::ChunkNavNode NodeFromTerrain(int32_t chunkX, int32_t chunkZ,
                                    const v1::ChunkTerrainData& terrain) {
  world::ChunkNavNode node;
  node.ChunkX = chunkX;
  node.ChunkZ = chunkZ;
  node.RainHeightMap = PackHeights(terrain.rain_height_map());
  node.Temperature = terrain.temperature();
  node.Rainfall = terrain.rainfall();
  node.HasWater = terrain.has_water();
  node.BiomeHint = terrain.biome_hint();
  node.AvgHeight = terrain.avg_height();
  node.HeightVariance = terrain.height_variance();
  node.ForestDensity = terrain.forest_density();
  node.ShrubDensity = terrain.shrub_density();
  // An empty map leaves the optional unset, which QueryTerrain tests before it reads the
  // annotations.
  if (!terrain.annotations().empty()) {
    node.Annotations.emplace(terrain.annotations().begin(), terrain.annotations().end());
  }
  return node;
}

}  // namespace

// Refusal comes first: nothing is stored or handed over until both the region and the loaded-chunk
// entry are secured. After that the call succeeds, even if the terrain could not be kept.
grpc::Status FernmarchService::ChunkLoaded(grpc::ServerContext* /*context*/,
                                           const v1::ChunkLoadedRequest* request,
                                           v1::ChunkLoadedResponse* response) {
  const int32_t chunkX = request->chunk_x();
  const int32_t chunkZ = request->chunk_z();
  // Both stores are bounded far beyond any game's needs; a chunk neither can
  // take is refused as a whole.
  const char* full = nullptr;
  // The region is tried first, so a chunk refused here is never added to the loaded-chunk set.
  if (regionStore_.GetOrCreate(util::ChunkToRegion(chunkX), util::ChunkToRegion(chunkZ)) ==
      nullptr) {
    full = "region store full";
  } else if (!loadedChunks_.Add(chunkX, chunkZ)) {
    full = "loaded chunk set full";
  }
  if (full != nullptr) {
    logger_.Logf("Warning: ChunkLoaded({},{}): refused: {}", chunkX, chunkZ, full);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, full);
  }
  const bool hasTerrain = request->has_terrain();
  // The result is not checked: storeTerrain logs its own refusal and the chunk still loads. A
  // request without terrain leaves an earlier record as it was.
  if (hasTerrain) storeTerrain(chunkX, chunkZ, request->terrain());

  const std::vector<store::EcoEntity> stored = entityStore_.GetInChunk(chunkX, chunkZ);
  std::unordered_set<std::string> present;
  for (const v1::VsEntityState& state : request->existing_entities()) {
    // States without a uuid cannot match a stored creature. Being a set, it also merges repeats:
    // uuids a, a and an empty one are logged as existing=1.
    if (!state.uuid().empty()) present.insert(state.uuid());
  }
  std::unordered_set<std::string> handedOver;
  for (const store::EcoEntity& entity : stored) {
    // With A and B stored and B and C reported by the game, B is recognized and A is sent to
    // spawn. C appears in neither list and is not added to the store here.
    if (present.contains(entity.UUID)) {
      response->add_recognized_uuids(entity.UUID);
    } else {
      *response->add_entities_to_spawn() = entityToProto(entity);
    }
    // Recognized creatures count too, since the game has them already.
    handedOver.insert(entity.UUID);
  }
  // The game now has this chunk's newborns: no entity sync hands them out
  // again.
  simEngine_.LifecycleNotices().ForgetBirths(handedOver);

  logger_.Logf("ChunkLoaded({},{}): store={}, existing={}, spawn={}, recognized={}, terrain={}",
               chunkX, chunkZ, stored.size(), present.size(), response->entities_to_spawn_size(),
               response->recognized_uuids_size(), util::Bool(hasTerrain));
  return grpc::Status::OK;
}

grpc::Status FernmarchService::ChunkUnloaded(grpc::ServerContext* /*context*/,
                                             const v1::ChunkUnloadedRequest* request,
                                             v1::ChunkUnloadedResponse* response) {
  const int32_t chunkX = request->chunk_x();
  const int32_t chunkZ = request->chunk_z();
  // Only the loaded mark goes: the region, the terrain and the stored creatures stay, so a later
  // ChunkLoaded can hand the creatures back.
  loadedChunks_.Remove(chunkX, chunkZ);

  FiniteGuard guard(logger_, "ChunkUnloaded");
  for (const v1::VsEntityState& state : request->entity_states()) {
    // A refused state is skipped alone and the rest still reach the store. The count logged below
    // is of states received, refused ones included.
    if (!guard.AcceptEntityState(state)) continue;
    entityStore_.UpdateFromVsState(state.uuid(), state.x(), state.y(), state.z(), state.health(),
                                   state.saturation(), state.addon_data_json());
  }

  logger_.Logf("ChunkUnloaded({},{}): {} entity states received", chunkX, chunkZ,
               request->entity_states_size());
  guard.LogRefusedStates();
  response->set_acknowledged(true);
  return grpc::Status::OK;
}

// A full terrain store is reported through accepted=false with an OK status, so callers must read
// the field. A request without terrain stores nothing and is accepted.
grpc::Status FernmarchService::ExportTerrain(grpc::ServerContext* /*context*/,
                                             const v1::ExportTerrainRequest* request,
                                             v1::ExportTerrainResponse* response) {
  if (request->has_terrain()) {
    if (!storeTerrain(request->chunk_x(), request->chunk_z(), request->terrain())) {
      response->set_accepted(false);
      return grpc::Status::OK;
    }
    logger_.Logf("ExportTerrain({},{}): stored terrain data", request->chunk_x(),
                 request->chunk_z());
  }
  response->set_accepted(true);
  return grpc::Status::OK;
}

grpc::Status FernmarchService::QueryTerrain(grpc::ServerContext* /*context*/,
                                            const v1::QueryTerrainRequest* request,
                                            v1::QueryTerrainResponse* response) {
  // Only the in-memory store is consulted; a chunk it lacks is a normal answer with exists=false,
  // not an error status.
  const world::ChunkNavNodePtr node = terrainStore_.Get(request->chunk_x(), request->chunk_z());
  if (node == nullptr) {
    response->set_exists(false);
    return grpc::Status::OK;
  }
  response->set_exists(true);
  v1::ChunkTerrainData* terrain = response->mutable_terrain();
  terrain->set_temperature(node->Temperature);
  terrain->set_rainfall(node->Rainfall);
  terrain->set_has_water(node->HasWater);
  terrain->set_biome_hint(node->BiomeHint);
  terrain->set_avg_height(node->AvgHeight);
  terrain->set_height_variance(node->HeightVariance);
  terrain->set_forest_density(node->ForestDensity);
  terrain->set_shrub_density(node->ShrubDensity);
  if (node->Annotations.has_value()) {
    terrain->mutable_annotations()->insert(node->Annotations->begin(), node->Annotations->end());
  }
  UnpackHeights(node->RainHeightMap, *terrain->mutable_rain_height_map());
  for (const std::optional<world::ChunkConnection>& link : node->Connections) {
    // Empty slots are left out, so an entry's position in the reply says nothing about its slot;
    // the target coordinates identify the link.
    if (!link.has_value()) continue;
    v1::ChunkConnection* out = response->add_connections();
    out->set_to_chunk_x(link->ToChunkX);
    out->set_to_chunk_z(link->ToChunkZ);
    out->set_cost(static_cast<float>(link->Cost));
  }
  return grpc::Status::OK;
}

bool FernmarchService::storeTerrain(int32_t chunkX, int32_t chunkZ,
                                    const v1::ChunkTerrainData& terrain) {
  // The node the store returns, not the one built from the request, is what gets persisted, so it
  // includes whatever the store filled in. Null means refused, and then the database is not
  // touched either.
  const world::ChunkNavNodePtr stored =
      terrainStore_.Store(NodeFromTerrain(chunkX, chunkZ, terrain));
  if (stored == nullptr) {
    logger_.Logf(
        "Warning: terrain of chunk ({},{}) not stored: terrain store full ({} chunks, {} "
        "bytes)",
        chunkX, chunkZ, terrainStore_.Count(), terrainStore_.Bytes());
    return false;
  }
  // The node stays in memory even if it cannot be stored.
  persistStep(
      fmt::format("failed to persist terrain ({},{})", chunkX, chunkZ),
      [&](persist::DB& db) { return db.SaveTerrain(persist::TerrainRecordFromNode(*stored)); });
  // True means the node is held in memory; a failed database write does not change the answer.
  return true;
}

}  // namespace fernmarch::bridge
