#pragma once

// The grids laid over the world: block coordinates (64-bit floats), chunks of
// 32 x 32 blocks, simulation regions of 8 x 8 chunks and climate regions of
// 16 x 16 chunks. Every conversion rounds towards minus infinity and is defined
// for every input: results outside the int32 range saturate to its ends, and a
// NaN coordinate maps to chunk 0.

#include <cmath>
#include <cstdint>
#include <limits>

namespace fernmarch::util {

inline constexpr int32_t kChunkSizeBlocks = 32;
inline constexpr int32_t kRegionSizeChunks = 8;
inline constexpr int32_t kClimateRegionSizeChunks = 16;

// floor(value) as an int32, saturated to [INT32_MIN, INT32_MAX]; NaN gives 0.
inline int32_t SaturatingFloorToInt32(double value) {
  if (std::isnan(value)) return 0;
  const double floored = std::floor(value);
  if (floored <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (floored >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(floored);
}

// floor(blockCoordinate / 32) as an int32: -0.5 lies in chunk -1, 31.99 in
// chunk 0, 32 in chunk 1. Saturates for huge or infinite coordinates; NaN
// gives 0.
inline int32_t BlockToChunk(double blockCoordinate) {
  const int32_t chunk = SaturatingFloorToInt32(blockCoordinate / kChunkSizeBlocks);
  // A negative coordinate so close to zero that the division underflows to
  // -0.0 still lies in chunk -1.
  if (blockCoordinate < 0.0 && chunk >= 0) return -1;
  return chunk;
}

// floor(numerator / denominator) for int32; denominator must be positive.
constexpr int32_t FloorDiv(int32_t numerator, int32_t denominator) {
  const int32_t quotient = numerator / denominator;
  return (numerator % denominator != 0 && numerator < 0) ? quotient - 1 : quotient;
}

// The simulation region (8 x 8 chunks) holding a chunk column or row.
constexpr int32_t ChunkToRegion(int32_t chunk) { return FloorDiv(chunk, kRegionSizeChunks); }

// The climate region (16 x 16 chunks) holding a chunk column or row.
constexpr int32_t ChunkToClimateRegion(int32_t chunk) {
  return FloorDiv(chunk, kClimateRegionSizeChunks);
}

}  // namespace fernmarch::util
