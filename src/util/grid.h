#pragma once

// The grids laid over the world: block coordinates (64-bit floats), chunks of
// 32 x 32 blocks, simulation regions of 8 x 8 chunks and climate regions of
// 16 x 16 chunks. All chunk, region and climate-region arithmetic of the
// server lives here. Every conversion rounds towards minus infinity, except
// the one named for truncation (the QueryPatches box), and is defined for
// every input: results outside the int32 range saturate to its ends, and a NaN
// coordinate maps to chunk 0.

#include <cmath>
#include <cstdint>
#include <limits>

namespace fernmarch::util {

inline constexpr int32_t kChunkSizeBlocks = 32;
inline constexpr int32_t kRegionSizeChunks = 8;
inline constexpr int32_t kClimateRegionSizeChunks = 16;
inline constexpr int32_t kRegionSizeBlocks = kRegionSizeChunks * kChunkSizeBlocks;  // 256
// Chunks in one climate region.
inline constexpr int32_t kClimateRegionChunkCount =
    kClimateRegionSizeChunks * kClimateRegionSizeChunks;  // 256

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

// The chunk column or row of `blockCoordinate` as the QueryPatches box has
// always computed it, which its peers rely on: the coordinate truncated
// toward zero to an int32 (saturating; NaN gives 0), then divided by 32 with
// the quotient truncated toward zero. Near block 0 this differs from
// BlockToChunk: -10 lies in chunk 0, -40 in chunk -1.
inline int32_t TruncatingBlockToChunk(double blockCoordinate) {
  if (std::isnan(blockCoordinate)) return 0;
  const double truncated = std::trunc(blockCoordinate);
  int32_t whole;
  if (truncated <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    whole = std::numeric_limits<int32_t>::min();
  } else if (truncated >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    whole = std::numeric_limits<int32_t>::max();
  } else {
    whole = static_cast<int32_t>(truncated);
  }
  return whole / kChunkSizeBlocks;  // Integer division truncates toward zero.
}

// The climate regions whose 16 x 16 chunks all lie on the int32 chunk grid.
inline constexpr int64_t kMinClimateRegion =
    std::numeric_limits<int32_t>::min() / kClimateRegionSizeChunks;
inline constexpr int64_t kMaxClimateRegion =
    (std::numeric_limits<int32_t>::max() - (kClimateRegionSizeChunks - 1)) /
    kClimateRegionSizeChunks;

// True when every chunk of climate region (regionX, regionZ) lies on the
// int32 chunk grid; no patch can hold the chunks of the other regions.
constexpr bool ClimateRegionOnChunkGrid(int64_t regionX, int64_t regionZ) {
  return regionX >= kMinClimateRegion && regionX <= kMaxClimateRegion &&
         regionZ >= kMinClimateRegion && regionZ <= kMaxClimateRegion;
}

// An inclusive box of chunks (x, z) with minX <= x <= maxX and
// minZ <= z <= maxZ. The bounds are 64-bit so that a box may reach past the
// int32 chunk grid; the chunks past it do not exist.
struct ChunkBox {
  int64_t minX = 0, minZ = 0, maxX = 0, maxZ = 0;

  // The 8 x 8 chunks of simulation region (regionX, regionZ): those whose
  // ChunkToRegion is the region on each axis.
  static constexpr ChunkBox OfRegion(int32_t regionX, int32_t regionZ) {
    constexpr int64_t kSize = kRegionSizeChunks;
    return {regionX * kSize, regionZ * kSize, regionX * kSize + kSize - 1,
            regionZ * kSize + kSize - 1};
  }

  // The 16 x 16 chunks of climate region (regionX, regionZ).
  static constexpr ChunkBox OfClimateRegion(int32_t regionX, int32_t regionZ) {
    constexpr int64_t kSize = kClimateRegionSizeChunks;
    return {regionX * kSize, regionZ * kSize, regionX * kSize + kSize - 1,
            regionZ * kSize + kSize - 1};
  }

  // The QueryPatches box: each block bound through TruncatingBlockToChunk.
  static ChunkBox FromBlocksTruncating(double minX, double minZ, double maxX, double maxZ) {
    return {TruncatingBlockToChunk(minX), TruncatingBlockToChunk(minZ),
            TruncatingBlockToChunk(maxX), TruncatingBlockToChunk(maxZ)};
  }
};

}  // namespace fernmarch::util
