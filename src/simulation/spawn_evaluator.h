#pragma once

#include <optional>
#include <vector>

#include "simulation/habitat_patch.h"
#include "simulation/species.h"
#include "world/chunk_nav_node.h"

namespace fernmarch::simulation {

// Climate fit: how well a chunk or a whole patch suits a species' climate
// range. Pure functions, safe to call from any thread.
//
// A ClimateRange holds five pairs of bounds (temperature, rain, forest,
// shrubs, height). A pair is set when at least one of its bounds is non-zero;
// a pair with both bounds 0 asks for nothing. Within the forest, shrub and
// height pairs a single bound of 0 is no bound at all; the temperature and
// rain pairs, once set, test both bounds. An absent range fits everywhere.

// A candidate chunk for spawning and how well it fits (0 to 1).
struct ChunkScore {
  world::ChunkNavNodePtr Chunk;
  double Quality = 0;
};

// Result of EvaluateChunkClimate.
struct ChunkClimateFit {
  bool passes = false;
  double score = 0;
};

// True when at least one of the two bounds is non-zero.
bool BoundsSet(float min, float max);

// 1 at the centre of [min, max], falling linearly to 0 at either bound and
// staying 0 outside; 1 when min >= max. Computed in double precision. Never
// NaN: a NaN value or bound scores 0.
double BandScore(double value, double min, double max);

// Whether the chunk passes the hard filters of `climate` (temperature, rain,
// forest, shrubs, MinForestOrShrubs, height) and, if it does, the mean band
// score of the set temperature, rain, forest and shrub pairs (1 when none is
// set). Height and MinForestOrShrubs only filter. No climate: (true, 1).
ChunkClimateFit EvaluateChunkClimate(const world::ChunkNavNode& node,
                                     const std::optional<ClimateRange>& climate);

// How well the patch's average climate suits the range, 0 to 1: 0 when its
// average temperature, rainfall or forest fails a filter, else the mean band
// score of the set temperature, rain and forest pairs (1 when none is set).
// Shrubs, height and MinForestOrShrubs play no part. No climate: 1.
double EvaluatePatchSuitability(const HabitatPatch& patch,
                                const std::optional<ClimateRange>& climate);

// The nodes that pass EvaluateChunkClimate, with their scores as quality,
// best first (equal qualities keep the order given). Without a climate, every
// node with quality 1 in the order given. Null nodes are skipped.
std::vector<ChunkScore> SelectSpawnChunks(const std::vector<world::ChunkNavNodePtr>& nodes,
                                          const std::optional<ClimateRange>& climate);

}  // namespace fernmarch::simulation
