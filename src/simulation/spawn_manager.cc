/*
 * Turns the gap between a wanted population and the creatures present or pending into lists of
 * spawns and despawns. Both evaluations work species by species: a surplus takes UUIDs from the
 * end of the present list, while a deficit gathers the species' data, ranks the known chunks by
 * climate and builds groups around placed leaders. The species of one evaluation share a budget of
 * records, which each spawning species lowers for those after it. All randomness comes from one
 * generator, so adding, dropping or reordering a draw changes every later result for a given seed.
 */
#include "simulation/spawn_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/grid.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

// Held as doubles so that chunk and region coordinates are multiplied in floating point and cannot
// overflow an int.
constexpr double kChunkBlocks = util::kChunkSizeBlocks;
constexpr double kRegionBlocks = util::kRegionSizeBlocks;
constexpr double kDefaultSpawnHeight = 70;
// Below this loaded share of a patch nothing is decided.
constexpr double kMinLoadedFraction = 0.1;
// Maturity assumed for species without a lifecycle.
constexpr double kDefaultMaturityDays = 30;
constexpr float kSpawnHealth = 20;
constexpr float kSpawnSaturation = 10;
// Targets are kept far inside the 64-bit range so that differences of counts
// cannot overflow.
constexpr double kTargetLimit = 1e15;

// The integer part of `value` (truncated towards zero), limited to
// +-kTargetLimit; NaN gives 0.
int64_t TruncateCount(double value) {
  // NaN has to be handled before the clamp, which would let it through to a cast with undefined
  // behaviour. The clamp protects the same cast from values too large. Callers add 0.5 first, so
  // 7.5 becomes 8.
  if (std::isnan(value)) return 0;
  return static_cast<int64_t>(std::clamp(value, -kTargetLimit, kTargetLimit));
}

int64_t CountOf(const PendingCounts& pending, const std::string& speciesID) {
  auto it = pending.find(speciesID);
  return it == pending.end() ? 0 : it->second;
}

// PresentCreatures over lists of UUIDs.
class PresentLists final : public PresentCreatures {
 public:
  // Keeps a reference, not a copy, so the map must outlive this object.
  explicit PresentLists(const PresentEntities& present) : present_(present) {}
  int64_t Count(const std::string& speciesID) const override {
    return static_cast<int64_t>(UUIDs(speciesID).size());
  }
  const std::vector<std::string>& UUIDs(const std::string& speciesID) const override {
    // A static empty list lets a reference be returned for a species that has no entry.
    static const std::vector<std::string> kNone;
    auto it = present_.find(speciesID);
    return it == present_.end() ? kNone : it->second;
  }

 private:
  const PresentEntities& present_;
};

// The climate range registered for `speciesID`, none when it has none.
std::optional<ClimateRange> ClimateOf(const SpeciesClimates& climates,
                                      const std::string& speciesID) {
  const auto it = climates.find(speciesID);
  // A missing entry and an entry without a range come out the same: no climate, so every known
  // chunk qualifies with quality 1.
  return it == climates.end() ? std::nullopt : it->second;
}

}  // namespace

SpawnManager::SpawnManager(store::EntityStore& entityStore, const world::TerrainStore* terrainStore)
    : SpawnManager(entityStore, terrainStore, util::Random::WallClockSeed()) {}

SpawnManager::SpawnManager(store::EntityStore& entityStore, const world::TerrainStore* terrainStore,
                           uint64_t seed)
    : entityStore_(entityStore), terrainStore_(terrainStore), rng_(seed) {}

// ---- Evaluations ------------------------------------------------------------

std::optional<SpawnManager::SpeciesSpawn> SpawnManager::speciesSpawn(const std::string& speciesID,
                                                                     const SpeciesCodesMap& codes,
                                                                     const SpeciesParamsMap& params,
                                                                     const SpeciesOwnersMap& owners,
                                                                     double worldTime) {
  // A missing entry, a null list and an empty list are treated alike. The callers then skip the
  // species without counting its deficit in Unmade.
  const auto codesIt = codes.find(speciesID);
  if (codesIt == codes.end() || codesIt->second == nullptr || codesIt->second->empty()) {
    return std::nullopt;
  }
  SpeciesSpawn species;
  // The struct borrows the id, codes and parameters by pointer, so it must not outlive the
  // caller's maps or the id passed in. Only the owner is copied.
  species.speciesID = &speciesID;
  species.codes = codesIt->second.get();
  if (auto it = params.find(speciesID); it != params.end()) species.params = it->second.get();
  if (auto it = owners.find(speciesID); it != owners.end()) species.owner = it->second;
  species.worldTime = worldTime;
  return species;
}

SpawnDecision SpawnManager::EvaluateForPatch(
    const PresentEntities& present, const HabitatPatch& patch, const SpeciesCodesMap& codes,
    const SpeciesClimates& climates, const SpeciesParamsMap& params, const PendingCounts& pending,
    const SpeciesOwnersMap& owners, int loadedChunks, double worldTime, int64_t maxRecords) {
  // The temporary wrapper lives until the full call has returned, which is as long as the other
  // overload uses it.
  return EvaluateForPatch(PresentLists(present), patch, codes, climates, params, pending, owners,
                          loadedChunks, worldTime, maxRecords);
}

SpawnDecision SpawnManager::EvaluateForPatch(
    const PresentCreatures& present, const HabitatPatch& patch, const SpeciesCodesMap& codes,
    const SpeciesClimates& climates, const SpeciesParamsMap& params, const PendingCounts& pending,
    const SpeciesOwnersMap& owners, int loadedChunks, double worldTime, int64_t maxRecords) {
  SpawnDecision decision;
  // A negative limit counts as 0, which sends every deficit to Unmade.
  int64_t records = std::max<int64_t>(0, maxRecords);
  double fraction = 1;
  if (!patch.Chunks.empty() && loadedChunks > 0) {
    // With 25 of 100 chunks loaded the fraction is 0.25. The cap stops a loaded count above the
    // patch's size from raising targets over the full population.
    fraction = std::min(1.0, static_cast<double>(loadedChunks) / patch.Chunks.size());
  }
  if (fraction < kMinLoadedFraction) return decision;

  // Looked up only when a species actually spawns.
  std::optional<std::vector<world::ChunkNavNodePtr>> nodes;

  for (const auto& [speciesID, population] : patch.Populations) {
    const int64_t presentCount = present.Count(speciesID);
    const int64_t pendingCount = CountOf(pending, speciesID);

    // A population of 10 at fraction 0.25 gives 2.5 + 0.5, so a target of 3.
    int64_t target = TruncateCount(fraction * population + 0.5);
    // A population of 1 at fraction 0.25 would round to 0; this lifts it to 1 so that small
    // populations still show up in partly loaded patches.
    if (target == 0 && population >= 0.5 && loadedChunks > 0) target = 1;

    int64_t diff = target - presentCount - pendingCount;
    // The band is 5 % of the target but at least 2. At target 100 it is 5: a gap of 4 is ignored
    // and a gap of 5 is acted on. With nothing present or pending the band is not applied, so a
    // single first creature can still spawn.
    const int64_t band = std::max<int64_t>(2, TruncateCount(0.05 * static_cast<double>(target)));
    if ((presentCount > 0 || pendingCount > 0) &&
        ((diff > 0 && diff < band) || (diff < 0 && diff > -band))) {
      diff = 0;
    }

    if (diff < 0) {
      despawnFromEnd(present, speciesID, -diff, decision);
      continue;
    }
    if (diff == 0) continue;

    // Looked up after the surplus branch, so a species without codes can still be despawned,
    // though not spawned.
    const std::optional<SpeciesSpawn> species =
        speciesSpawn(speciesID, codes, params, owners, worldTime);
    if (!species.has_value()) continue;
    // Comes after the codes check, so only spawnable species are counted, and before any terrain
    // lookup or draw, so a spent budget leaves the generator untouched.
    if (records == 0) {
      decision.Unmade[speciesID] += diff;
      continue;
    }
    // Fetched at most once per evaluation; later species rank the same nodes against their own
    // climate.
    if (!nodes.has_value()) nodes = patchNodes(patch);
    const std::vector<ChunkScore> scored =
        SelectSpawnChunks(*nodes, ClimateOf(climates, speciesID));
    // The lambda captures by reference, which is sound because it is used only during this call.
    // `records` is lowered in place for the species that follow.
    spawnGroups(
        *species, diff, records, [&] { return pickSpawnPositionFromChunks(scored, patch); },
        decision);
  }
  return decision;
}

SpawnDecision SpawnManager::Evaluate(const PresentEntities& present,
                                     const std::map<std::string, double>& populations, int regionX,
                                     int regionZ, const SpeciesCodesMap& codes,
                                     const SpeciesClimates& climates,
                                     const SpeciesParamsMap& params, const PendingCounts& pending,
                                     const SpeciesOwnersMap& owners, double worldTime,
                                     int64_t maxRecords) {
  const PresentLists lists(present);
  SpawnDecision decision;
  int64_t records = std::max<int64_t>(0, maxRecords);
  std::optional<std::vector<world::ChunkNavNodePtr>> nodes;

  // The map iterates in id order, which fixes both the order of draws and which species reach the
  // record budget first.
  for (const auto& [speciesID, population] : populations) {
    const int64_t presentCount = lists.Count(speciesID);
    const int64_t pendingCount = CountOf(pending, speciesID);
    const int64_t target = TruncateCount(population + 0.5);

    int64_t diff;
    // An empty area gets its full target, even a target of 1. Otherwise a gap of one is dropped:
    // at target 5, four present changes nothing, while three present spawns two.
    if (presentCount == 0 && pendingCount == 0 && target >= 1) {
      diff = target;
    } else {
      diff = target - presentCount - pendingCount;
      if (diff == 1 || diff == -1) diff = 0;
    }

    if (diff < 0) {
      despawnFromEnd(lists, speciesID, -diff, decision);
      continue;
    }
    if (diff == 0) continue;

    const std::optional<SpeciesSpawn> species =
        speciesSpawn(speciesID, codes, params, owners, worldTime);
    if (!species.has_value()) continue;
    if (records == 0) {
      decision.Unmade[speciesID] += diff;
      continue;
    }
    if (!nodes.has_value()) nodes = regionNodes(regionX, regionZ);
    const std::vector<ChunkScore> scored =
        SelectSpawnChunks(*nodes, ClimateOf(climates, speciesID));
    // Same grouping as for a patch; only the leader's placement differs, falling back to the
    // region's centre instead of a patch chunk.
    spawnGroups(
        *species, diff, records, [&] { return pickSpawnPosition(scored, regionX, regionZ); },
        decision);
  }
  return decision;
}

// ---- Building the decision --------------------------------------------------

std::vector<world::ChunkNavNodePtr> SpawnManager::patchNodes(const HabitatPatch& patch) const {
  std::vector<world::ChunkNavNodePtr> nodes;
  if (terrainStore_ == nullptr) return nodes;
  for (const ChunkPos& chunk : patch.Chunks) {
    // Chunks without a terrain node are left out, so the result can be shorter than the patch's
    // chunk list, or empty.
    if (auto node = terrainStore_->Get(chunk.first, chunk.second)) nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<world::ChunkNavNodePtr> SpawnManager::regionNodes(int regionX, int regionZ) const {
  if (terrainStore_ == nullptr) return {};
  return terrainStore_->GetInRegion(regionX, regionZ);
}

void SpawnManager::despawnFromEnd(const PresentCreatures& present, const std::string& speciesID,
                                  int64_t count, SpawnDecision& decision) {
  const std::vector<std::string>& group = present.UUIDs(speciesID);
  // The list may hold fewer UUIDs than the surplus, and this cap keeps the index below from
  // running past the front. For a, b, c, d and a count of 2 the result is d, then c.
  const auto k = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(group.size())));
  for (size_t i = 0; i < k; ++i) decision.Despawn.push_back(group[group.size() - 1 - i]);
}

void SpawnManager::spawnGroups(const SpeciesSpawn& species, int64_t deficit, int64_t& records,
                               const std::function<SpawnPosition()>& placeLeader,
                               SpawnDecision& decision) {
  // The first `remaining` creatures of the groups are made; the group draws
  // of the rest would come after theirs, so leaving them out changes no
  // draw of a made one.
  int64_t remaining = std::min({deficit, kMaxSpawnRecordsPerSpecies, records});
  // Charged up front because the loop below always makes exactly `remaining` records. A deficit of
  // 1500 with 1200 records left makes 1000, leaves 200 for later species and counts 500 as unmade.
  records -= remaining;
  if (remaining < deficit) decision.Unmade[*species.speciesID] += deficit - remaining;

  int64_t groupSize = 1;
  const std::vector<std::string>* companions = nullptr;
  if (species.params != nullptr && species.params->SpawnInfo.has_value()) {
    // Rolled once, before any leader is placed, so all groups of the species in this evaluation
    // share one size.
    groupSize = rollGroupSize(*species.params->SpawnInfo);
    companions = &species.params->SpawnInfo->CompanionCodes;
  }

  // Followers and companions count towards the deficit too. With 7 to make, group size 3 and one
  // companion code, the first group takes 4 and the second 3, leaving no room for its companion.
  // Each pass makes at least a leader, so the loop ends.
  while (remaining > 0) {
    const SpawnPosition leader = placeLeader();
    decision.Spawn.push_back(makeEntity(species, leader, nullptr));
    --remaining;

    // The size is at least 1, so this is never negative; the last group is cut short when the
    // count runs out.
    const int64_t followers = std::min(groupSize - 1, remaining);
    for (int64_t i = 0; i < followers; ++i) {
      decision.Spawn.push_back(
          makeEntity(species, nearbyPosition(leader.X, leader.Y, leader.Z), nullptr));
      --remaining;
    }

    if (companions == nullptr) continue;
    // Each listed code yields one creature per group, recorded under the same species id but with
    // that code instead of a drawn one.
    for (const std::string& code : *companions) {
      if (remaining < 1) break;
      decision.Spawn.push_back(
          makeEntity(species, nearbyPosition(leader.X, leader.Y, leader.Z), &code));
      --remaining;
    }
  }
}

store::EcoEntity SpawnManager::makeEntity(const SpeciesSpawn& species,
                                          const SpawnPosition& position, const std::string* code) {
  store::EcoEntity entity;
  entity.UUID = fmt::format("{}-{}", *species.speciesID, rng_.Int63());
  entity.SpeciesID = *species.speciesID;
  entity.OwnerModID = species.owner;
  entity.X = position.X;
  entity.Y = position.Y;
  entity.Z = position.Z;
  entity.SimState = "idle";
  entity.Health = kSpawnHealth;
  entity.Saturation = kSpawnSaturation;
  // A given code skips the weighted draw, so a companion can use fewer draws than a leader or
  // follower.
  entity.VsCode = code != nullptr ? *code : pickWeightedCode(*species.codes);

  double maturityDays = kDefaultMaturityDays;
  // A lifecycle with a maturity of zero or less keeps the default.
  if (species.params != nullptr && species.params->Lifecycle.has_value() &&
      species.params->Lifecycle->MaturityDays > 0) {
    maturityDays = species.params->Lifecycle->MaturityDays;
  }
  // Days become hours, and the extra day puts the age past maturity. With maturity 30 and world
  // time 1000 the birth time is 1000 - 31 * 24 = 256; early in a world it goes negative.
  entity.BirthTime = species.worldTime - (maturityDays + 1) * 24;
  entity.AgeStage = "adult";
  return entity;
}

// ---- Draws ------------------------------------------------------------------

SpawnPosition SpawnManager::pickSpawnPositionFromChunks(const std::vector<ChunkScore>& scored,
                                                        const HabitatPatch& patch) {
  if (!scored.empty()) {
    // Draws the chunk first, then x, then z. The draws lie in [0, 1), so the point stays within
    // the chosen chunk, for negative chunk coordinates as well.
    const world::ChunkNavNode& node = *weightedChunkPick(scored).Chunk;
    const double x = kChunkBlocks * node.ChunkX + kChunkBlocks * rng_.Float64();
    const double z = kChunkBlocks * node.ChunkZ + kChunkBlocks * rng_.Float64();
    return {x, node.AvgHeight, z};
  }
  if (patch.Chunks.empty()) return {0, kDefaultSpawnHeight, 0};
  // Reached when no terrain is known and also when every known chunk failed the climate filter, so
  // the leader then lands in the patch regardless of climate. The empty test above must come
  // first, as there would be nothing to index.
  const ChunkPos& chunk =
      patch.Chunks[static_cast<size_t>(rng_.Intn(static_cast<int64_t>(patch.Chunks.size())))];
  const double x = kChunkBlocks * chunk.first + kChunkBlocks * rng_.Float64();
  const double z = kChunkBlocks * chunk.second + kChunkBlocks * rng_.Float64();
  return {x, kDefaultSpawnHeight, z};
}

SpawnPosition SpawnManager::pickSpawnPosition(const std::vector<ChunkScore>& scored, int regionX,
                                              int regionZ) {
  if (!scored.empty()) {
    const world::ChunkNavNode& node = *weightedChunkPick(scored).Chunk;
    const double x = kChunkBlocks * node.ChunkX + kChunkBlocks * rng_.Float64();
    const double z = kChunkBlocks * node.ChunkZ + kChunkBlocks * rng_.Float64();
    return {x, node.AvgHeight, z};
  }
  // A draw of 0.75 shifts the point 16 blocks from the centre. Separate statements keep the x draw
  // ahead of the z draw.
  const double x = kRegionBlocks * regionX + kRegionBlocks / 2 + 64 * (rng_.Float64() - 0.5);
  const double z = kRegionBlocks * regionZ + kRegionBlocks / 2 + 64 * (rng_.Float64() - 0.5);
  return {x, kDefaultSpawnHeight, z};
}

const ChunkScore& SpawnManager::weightedChunkPick(const std::vector<ChunkScore>& scored) {
  if (scored.size() == 1) return scored.front();
  double total = 0;
  for (const ChunkScore& chunk : scored) total += chunk.Quality;
  // Happens when every candidate sits on the edge of its bands and scores 0; a weighted pick would
  // then have nothing to go by.
  if (total <= 0) {
    return scored[static_cast<size_t>(rng_.Intn(static_cast<int64_t>(scored.size())))];
  }
  // With qualities 0.5, 0.3 and 0.2 and r at 0.6, the running sum passes r at the second entry
  // (0.8). The strict comparison means an entry of quality 0 is not chosen here.
  const double r = total * rng_.Float64();
  double running = 0;
  for (const ChunkScore& chunk : scored) {
    running += chunk.Quality;
    if (running > r) return chunk;
  }
  // Guarantees a result if no running sum exceeds r. The returned reference points into `scored`,
  // which must stay alive while it is used.
  return scored.back();
}

std::string SpawnManager::pickWeightedCode(const std::vector<WeightedCode>& codes) {
  if (codes.empty()) return {};
  if (codes.size() == 1) return codes.front().Code;
  float total = 0;
  for (const WeightedCode& code : codes) total += code.Weight;
  if (total <= 0) return codes.front().Code;
  // The usual [0, 1) draw narrowed to single precision, which may round it
  // up to 1: then no running sum exceeds r and the last code is taken.
  const float r = static_cast<float>(rng_.Float64()) * total;
  float running = 0;
  // With weights 3 and 1, a draw of 0.8 gives r = 3.2; the sum is 3 after the first code and 4
  // after the second, so the second is taken.
  for (const WeightedCode& code : codes) {
    running += code.Weight;
    if (running > r) return code.Code;
  }
  return codes.back().Code;
}

int SpawnManager::rollGroupSize(const SpawnGroupInfo& info) {
  if (info.GroupSizeAvg <= 0) return 1;
  // The draw is stretched to [-1, 1). For average 4, variation 2 and a draw of 0.9 this is 4 + 0.8
  // * 2 = 5.6, rounded to 6.
  const double v = static_cast<double>(info.GroupSizeAvg) +
                   (2 * rng_.Float64() - 1) * static_cast<double>(info.GroupSizeVar);
  // std::round rounds halves away from zero. Sizes beyond int saturate, NaN
  // gives the minimum.
  const double rounded = std::round(v);
  // Written as a negated comparison so that NaN is caught too; `rounded < 1` would let it through.
  if (!(rounded >= 1)) return 1;
  // Tested before the cast, because converting a double outside int's range is undefined.
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(rounded);
}

SpawnPosition SpawnManager::nearbyPosition(double x, double y, double z) {
  // Nothing holds the point to the leader's chunk, so a follower near an edge may land in the
  // neighbouring one, still at the leader's height.
  const double nx = x + 10 * (rng_.Float64() - 0.5);
  const double nz = z + 10 * (rng_.Float64() - 0.5);
  return {nx, y, nz};
}

}  // namespace fernmarch::simulation
