#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "simulation/habitat_patch.h"
#include "simulation/spawn_evaluator.h"
#include "simulation/species.h"
#include "store/eco_entity.h"
#include "util/random.h"

namespace fernmarch::store {
class EntityStore;
}  // namespace fernmarch::store

namespace fernmarch::world {
class TerrainStore;
}  // namespace fernmarch::world

namespace fernmarch::simulation {

// What one evaluation wants the game to do: new creatures (owned by the
// caller, not yet stored anywhere) and the UUIDs of present creatures to
// remove. Both lists start empty. A deficit larger than the evaluation makes
// records for is decided in full all the same: the spawns it made no record
// for are counted, by species, in Unmade (species without any are absent).
struct SpawnDecision {
  std::vector<store::EcoEntity> Spawn;
  std::vector<std::string> Despawn;
  std::map<std::string, int64_t> Unmade;
};

// A block position.
struct SpawnPosition {
  double X = 0;
  double Y = 0;
  double Z = 0;

  friend bool operator==(const SpawnPosition&, const SpawnPosition&) = default;
};

// Species id -> the UUIDs of the creatures of that species currently in the
// evaluated area, in a stable order (surplus despawns take the last ones).
using PresentEntities = std::unordered_map<std::string, std::vector<std::string>>;

// The creatures currently in the evaluated area as an evaluation reads them:
// how many of each species and, only for a species with a surplus to
// despawn, their UUIDs. A caller can so count without copying every UUID.
class PresentCreatures {
 public:
  virtual ~PresentCreatures() = default;
  // Number of creatures of `speciesID` present.
  virtual int64_t Count(const std::string& speciesID) const = 0;
  // The UUIDs of the creatures of `speciesID` in a stable order (surplus
  // despawns take the last ones); valid until the next call or the end of
  // the evaluation. May be fewer than Count when they are read later.
  virtual const std::vector<std::string>& UUIDs(const std::string& speciesID) const = 0;
};
// Species id -> its climate range (an absent range fits everywhere).
using SpeciesClimates = std::unordered_map<std::string, std::optional<ClimateRange>>;
// Species id -> spawns already handed out for the area and not yet confirmed.
using PendingCounts = std::unordered_map<std::string, int64_t>;

// Turns the abstract populations of a patch (or of a simulation region) into
// concrete spawns and despawns for its loaded share, placing new creatures by
// the climate fit of the known terrain.
//
// Owns its generator and nothing else; the terrain store is read through its
// own lock. Not safe for concurrent use: every method that draws (all but the
// constructors) must be serialised by the caller; the engine calls it only
// under its exclusive lock. The maps passed in are only read.
class SpawnManager {
 public:
  // One evaluation makes at most this many creature records of one species,
  // however large the deficit: a population of millions (a huge configured
  // capacity, a damaged stored row) must not build millions of records in
  // one call. The rest of the deficit is counted in SpawnDecision::Unmade.
  static constexpr int64_t kMaxSpawnRecordsPerSpecies = 1000;
  // No limit on the records of a whole evaluation besides the one above.
  static constexpr int64_t kNoRecordLimit = std::numeric_limits<int64_t>::max();

  // Seeds the generator from the wall clock in nanoseconds. `terrainStore`
  // may be null (no terrain: leaders go to random chunks); both stores must
  // outlive the manager. The evaluations do not read the entity store.
  SpawnManager(store::EntityStore& entityStore, const world::TerrainStore* terrainStore);
  // Same with a fixed seed, for repeatable draws.
  SpawnManager(store::EntityStore& entityStore, const world::TerrainStore* terrainStore,
               uint64_t seed);

  SpawnManager(const SpawnManager&) = delete;
  SpawnManager& operator=(const SpawnManager&) = delete;

  // The decision for the loaded share of `patch`: for each species with a
  // population entry (in id order), the target for the loaded fraction
  // (`loadedChunks` of the patch's chunks, at least one creature for a
  // population of 0.5 or more), a dead band against churn, despawns from the
  // end of present[s], and spawns in groups (leader, followers, companions)
  // for species with codes. Empty when less than a tenth of the patch is
  // loaded. New creatures are adults born (maturity + 1) days before
  // `worldTime`. Records are made for the first `maxRecords` spawns of the
  // decision, in the order they are decided (and for at most
  // kMaxSpawnRecordsPerSpecies of one species); the draws of those are the
  // draws of an evaluation without the limit. Spawns beyond are counted in
  // Unmade and take no draw.
  SpawnDecision EvaluateForPatch(const PresentEntities& present, const HabitatPatch& patch,
                                 const SpeciesCodesMap& codes, const SpeciesClimates& climates,
                                 const SpeciesParamsMap& params, const PendingCounts& pending,
                                 const SpeciesOwnersMap& owners, int loadedChunks, double worldTime,
                                 int64_t maxRecords = kNoRecordLimit);
  // The same with the present creatures read through `present`.
  SpawnDecision EvaluateForPatch(const PresentCreatures& present, const HabitatPatch& patch,
                                 const SpeciesCodesMap& codes, const SpeciesClimates& climates,
                                 const SpeciesParamsMap& params, const PendingCounts& pending,
                                 const SpeciesOwnersMap& owners, int loadedChunks, double worldTime,
                                 int64_t maxRecords = kNoRecordLimit);

  // The same decision for simulation region (regionX, regionZ) with the given
  // populations: no loaded fraction, no minimum of one, a dead band of one
  // creature once anything is present or pending, and leaders placed near
  // the region's centre when no known chunk of it fits. Records and Unmade
  // as for a patch.
  SpawnDecision Evaluate(const PresentEntities& present,
                         const std::map<std::string, double>& populations, int regionX, int regionZ,
                         const SpeciesCodesMap& codes, const SpeciesClimates& climates,
                         const SpeciesParamsMap& params, const PendingCounts& pending,
                         const SpeciesOwnersMap& owners, double worldTime,
                         int64_t maxRecords = kNoRecordLimit);

  // ---- Draws. Public so that their exact draws can be checked. ------------

  // A point in a chunk picked by quality from `scored` at the chunk's average
  // height; without scored chunks a point in a random chunk of `patch` at
  // height 70, or (0, 70, 0) without a draw when the patch has no chunks.
  SpawnPosition pickSpawnPositionFromChunks(const std::vector<ChunkScore>& scored,
                                            const HabitatPatch& patch);
  // As above for a region: without scored chunks a point within 32 blocks
  // of the region's centre at height 70.
  SpawnPosition pickSpawnPosition(const std::vector<ChunkScore>& scored, int regionX, int regionZ);
  // One of the non-empty `scored`, each with a chance proportional to its
  // quality (uniform when the qualities sum to zero or less). A single entry
  // is returned without a draw.
  const ChunkScore& weightedChunkPick(const std::vector<ChunkScore>& scored);
  // One code of `codes` by weight, in 32-bit float arithmetic. Without a
  // draw: the first code when there is one code or the weights sum to zero
  // or less, and an empty text when there are no codes.
  std::string pickWeightedCode(const std::vector<WeightedCode>& codes);
  // GroupSizeAvg varied by up to GroupSizeVar either way and rounded (halves
  // away from zero), at least 1; 1 without a draw when GroupSizeAvg <= 0.
  int rollGroupSize(const SpawnGroupInfo& info);
  // A point within 5 blocks horizontally of (x, y, z), at the same height.
  SpawnPosition nearbyPosition(double x, double y, double z);

 private:
  // Everything one species' spawning needs besides the leader placement.
  struct SpeciesSpawn {
    const std::string* speciesID = nullptr;
    const std::vector<WeightedCode>* codes = nullptr;
    const SpeciesParams* params = nullptr;  // Null when unregistered.
    std::string owner;
    double worldTime = 0;
  };

  // What spawning `speciesID` needs from the registry's maps; none when the
  // species has no codes to spawn with.
  static std::optional<SpeciesSpawn> speciesSpawn(const std::string& speciesID,
                                                  const SpeciesCodesMap& codes,
                                                  const SpeciesParamsMap& params,
                                                  const SpeciesOwnersMap& owners, double worldTime);
  // The terrain nodes of the patch's chunks, in patch order, or of the
  // region; none without a terrain store.
  std::vector<world::ChunkNavNodePtr> patchNodes(const HabitatPatch& patch) const;
  std::vector<world::ChunkNavNodePtr> regionNodes(int regionX, int regionZ) const;
  // Appends the UUIDs of the last min(present count, count) creatures of the
  // species, from the end backwards.
  static void despawnFromEnd(const PresentCreatures& present, const std::string& speciesID,
                             int64_t count, SpawnDecision& decision);
  // Decides `deficit` creatures in groups, each leader placed by
  // `placeLeader`: appends records for as many as `records` allows (at most
  // kMaxSpawnRecordsPerSpecies), lowering it by as many, and counts the rest
  // in Unmade.
  void spawnGroups(const SpeciesSpawn& species, int64_t deficit, int64_t& records,
                   const std::function<SpawnPosition()>& placeLeader, SpawnDecision& decision);
  // One creature at `position` with the code `code` (drawn by weight when
  // null); the UUID is drawn after the position and before the code.
  store::EcoEntity makeEntity(const SpeciesSpawn& species, const SpawnPosition& position,
                              const std::string* code);

  // Constant after construction.
  store::EntityStore& entityStore_;  // Not read by the evaluations.
  const world::TerrainStore* const terrainStore_;

  // Serialised by the caller.
  util::Random rng_;
};

}  // namespace fernmarch::simulation
