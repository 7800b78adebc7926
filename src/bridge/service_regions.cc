// Climate export and the read-only spatial queries: patches in a box,
// entities matching filters, summed populations of a simulation region.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/entity_proto.h"
#include "bridge/fernmarch_service.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_builder.h"
#include "store/entity_store.h"
#include "util/grid.h"
#include "util/status.h"
#include "world/climate_region.h"
#include "world/climate_region_store.h"

namespace fernmarch::bridge {
namespace {

using world::ClimateRegion;

// Minimum map lengths: three bytes per pixel for the climate map (temperature,
// rainfall, unused), one for the vegetation maps. Shorter maps are ignored.
constexpr size_t kClimateMapBytes = 3 * ClimateRegion::kPixelCount;  // 768
constexpr size_t kDensityMapBytes = ClimateRegion::kPixelCount;      // 256

// byte / 255 in single precision.
float unitFromByte(char byte) { return static_cast<float>(static_cast<uint8_t>(byte)) / 255.0f; }

// The climate region the bridge's maps describe: always 256 pixels, each map
// applied only when long enough, in the order climate, forest, shrub.
ClimateRegion decodeClimateRegion(const v1::ExportRegionDataRequest& request) {
  ClimateRegion region;
  region.RegionX = request.region_x();
  region.RegionZ = request.region_z();
  region.Climate.resize(ClimateRegion::kPixelCount);

  const std::string& climate = request.climate_map();
  if (climate.size() >= kClimateMapBytes) {
    for (int i = 0; i < ClimateRegion::kPixelCount; ++i) {
      region.Climate[i].Temperature = unitFromByte(climate[3 * i]) * 60.0f - 20.0f;
      region.Climate[i].Rainfall = unitFromByte(climate[3 * i + 1]);
    }
  }
  const std::string& forest = request.forest_map();
  if (forest.size() >= kDensityMapBytes) {
    for (int i = 0; i < ClimateRegion::kPixelCount; ++i) {
      region.Climate[i].ForestDensity = unitFromByte(forest[i]);
    }
  }
  const std::string& shrub = request.shrub_map();
  if (shrub.size() >= kDensityMapBytes) {
    for (int i = 0; i < ClimateRegion::kPixelCount; ++i) {
      region.Climate[i].ShrubDensity = unitFromByte(shrub[i]);
    }
  }
  if (!request.animal_density_maps().empty()) {
    region.AnimalDensity.emplace(request.animal_density_maps().begin(),
                                 request.animal_density_maps().end());
  }
  return region;
}

// No more than the bytes `entity` takes as an entry of an answer: its texts
// with a tag and a length byte each, and the entry's own tag and length.
size_t AnswerBytesAtLeast(const store::EcoEntity& entity) {
  size_t bytes = 2;
  const auto text = [&bytes](const std::string& value) {
    if (!value.empty()) bytes += value.size() + 2;
  };
  for (const std::string* value :
       {&entity.UUID, &entity.SpeciesID, &entity.OwnerModID, &entity.SimState, &entity.AddonData,
        &entity.VsCode, &entity.AgeStage, &entity.ParentUUID}) {
    text(*value);
  }
  if (entity.Tags.has_value()) {
    for (const std::string& tag : *entity.Tags) bytes += tag.size() + 2;
  }
  if (entity.Home.has_value()) {
    for (const std::string* value : {&entity.Home->HomeType, &entity.Home->MateUUID,
                                     &entity.Home->State, &entity.Home->EntranceSize}) {
      text(*value);
    }
  }
  if (entity.Herd.has_value()) {
    text(entity.Herd->HerdID);
    text(entity.Herd->Role);
  }
  return bytes;
}

void fillPatchInfo(const simulation::HabitatPatch& patch, v1::PatchInfo& info) {
  info.set_id(patch.ID);
  info.set_habitat_type(patch.HabitatType.String());
  info.set_chunk_count(patch.Area());
  auto& populations = *info.mutable_populations();
  for (const auto& [species, population] : patch.Populations) populations[species] = population;
  auto& capacities = *info.mutable_carrying_caps();
  for (const auto& [species, capacity] : patch.CarryingCaps) capacities[species] = capacity;
  for (const simulation::PatchEdge& edge : patch.Neighbors) {
    v1::PatchNeighborInfo* neighbor = info.add_neighbors();
    neighbor->set_patch_id(edge.TargetPatchID);
    neighbor->set_border_length(static_cast<int32_t>(edge.BorderLength));
    neighbor->set_permeability(edge.Permeability);
  }
  info.set_explored_fraction(patch.ExploredFraction);
}

}  // namespace

grpc::Status FernmarchService::ExportRegionData(grpc::ServerContext*,
                                                const v1::ExportRegionDataRequest* request,
                                                v1::ExportRegionDataResponse* response) {
  const int32_t regionX = request->region_x();
  const int32_t regionZ = request->region_z();
  // The climate region reaches the database only through the periodic flush.
  // The store is bounded; a region beyond it is refused and builds nothing.
  if (climateStore_.Store(decodeClimateRegion(*request)) == nullptr) {
    logger_.Logf(
        "Warning: ExportRegionData({},{}): refused: climate store full ({} regions, {} "
        "bytes)",
        regionX, regionZ, climateStore_.Count(), climateStore_.Bytes());
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "climate region store full");
  }

  const util::Status built = patchBuilder_.OnRegionReceived(regionX, regionZ);
  if (!built.ok()) {
    logger_.Logf("Warning: ExportRegionData({},{}): patch build failed: {}", regionX, regionZ,
                 built.message());
  }
  const int covered = simEngine_.CoveredChunks(regionX, regionZ);
  logger_.Logf("ExportRegionData({},{}): stored climate, {} patches affected", regionX, regionZ,
               covered);
  // The climate is stored either way; success tells whether the patches were
  // built from it.
  response->set_success(built.ok());
  // A count of covered chunks, not of patches.
  response->set_patches_affected(covered);
  return grpc::Status::OK;
}

grpc::Status FernmarchService::QueryPatches(grpc::ServerContext*,
                                            const v1::QueryPatchesRequest* request,
                                            v1::QueryPatchesResponse* response) {
  const util::ChunkBox box = util::ChunkBox::FromBlocksTruncating(
      request->min_x(), request->min_z(), request->max_x(), request->max_z());
  std::unordered_set<std::string> answered;
  // Only the patches answered are copied, and only inside the pass, which
  // keeps the tick from changing their maps meanwhile. The answer stops
  // short of what a default client can read; the rest is flagged, not sent.
  size_t bytes = 0;
  simEngine_.VisitPatchesInChunkBox(
      box.minX, box.minZ, box.maxX, box.maxZ, [&](const simulation::HabitatPatch& patch) {
        if (response->truncated() || !answered.insert(patch.ID).second) return;
        v1::PatchInfo* info = response->add_patches();
        fillPatchInfo(patch, *info);
        // The entry's bytes, its length prefix and its tag.
        const size_t size = info->ByteSizeLong() + 6;
        if (bytes + size > kMaxQueryPatchesBytes) {
          response->mutable_patches()->RemoveLast();
          response->set_truncated(true);
          return;
        }
        bytes += size;
      });
  if (response->truncated()) {
    logger_.Logf("QueryPatches: answer cut at {} patches ({} bytes); more patches lie in the box",
                 response->patches_size(), bytes);
  }
  return grpc::Status::OK;
}

grpc::Status FernmarchService::QueryEntities(grpc::ServerContext*,
                                             const v1::QueryEntitiesRequest* request,
                                             v1::QueryEntitiesResponse* response) {
  // An all-zero box is the protocol's "no box".
  const bool useBox = request->min_x() != 0 || request->min_z() != 0 || request->max_x() != 0 ||
                      request->max_z() != 0;
  const int32_t maxResults = request->max_results();
  // required_tags is not consulted. The matches are read at one instant.
  const auto matches = [&](const store::EcoEntity& entity) {
    if (useBox && (entity.X < request->min_x() || entity.X > request->max_x() ||
                   entity.Z < request->min_z() || entity.Z > request->max_z())) {
      return false;
    }
    if (!request->species_id().empty() && entity.SpeciesID != request->species_id()) return false;
    return request->owner_mod_id().empty() || entity.OwnerModID == request->owner_mod_id();
  };
  const size_t limit = maxResults > 0 ? static_cast<size_t>(maxResults) : 0;
  // The answer stops short of what a default client can read: matches beyond
  // are left out and flagged. Copies are taken only while a lower bound of
  // their answer's size still fits, so that the store's lock is not held
  // for more than about one answer's worth of copying; the exact cut is made
  // on the built entries, after the lock is released.
  size_t atLeast = 0;
  bool truncated = false;
  const std::vector<store::EcoEntity> found = entityStore_.Select(
      [&](const store::EcoEntity& entity) {
        if (truncated || !matches(entity)) return false;
        atLeast += AnswerBytesAtLeast(entity);
        if (atLeast > kMaxQueryEntitiesBytes) {
          truncated = true;
          return false;
        }
        return true;
      },
      limit);
  size_t bytes = 0;
  for (const store::EcoEntity& entity : found) {
    v1::EcoEntityData* data = response->add_entities();
    *data = entityToProto(entity);
    // The entry's bytes, its length prefix and its tag.
    const size_t size = data->ByteSizeLong() + 6;
    if (bytes + size > kMaxQueryEntitiesBytes) {
      response->mutable_entities()->RemoveLast();
      truncated = true;
      break;
    }
    bytes += size;
  }
  response->set_truncated(truncated);
  if (response->truncated()) {
    logger_.Logf("QueryEntities: answer cut at {} entities ({} bytes); more entities match",
                 response->entities_size(), bytes);
  }
  return grpc::Status::OK;
}

grpc::Status FernmarchService::QueryPopulation(grpc::ServerContext*,
                                               const v1::QueryPopulationRequest* request,
                                               v1::QueryPopulationResponse* response) {
  const util::ChunkBox region = util::ChunkBox::OfRegion(request->region_x(), request->region_z());
  auto& populations = *response->mutable_populations();
  auto& capacities = *response->mutable_carrying_capacities();
  simEngine_.VisitPatchesInChunkBox(region.minX, region.minZ, region.maxX, region.maxZ,
                                    [&](const simulation::HabitatPatch& patch) {
                                      for (const auto& [species, population] : patch.Populations) {
                                        populations[species] += population;
                                      }
                                      for (const auto& [species, capacity] : patch.CarryingCaps)
                                        capacities[species] += capacity;
                                    });
  return grpc::Status::OK;
}

}  // namespace fernmarch::bridge
