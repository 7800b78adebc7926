/*
 * Checks the conversions from block coordinates to chunks of 32 blocks, and from chunks to regions
 * of 8 and climate regions of 16 chunks. The floor conversions round towards minus infinity, which
 * keeps the cells on both sides of zero equally wide, while TruncatingBlockToChunk rounds towards
 * zero and has a table of its own to hold that difference. The tables lean on negative fractions,
 * the ends of int32_t, infinities and NaN, which must all give a defined result.
 */
#include "util/grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using fernmarch::util::BlockToChunk;
using fernmarch::util::ChunkToClimateRegion;
using fernmarch::util::ChunkToRegion;
using fernmarch::util::FloorDiv;
using fernmarch::util::SaturatingFloorToInt32;
using fernmarch::util::TruncatingBlockToChunk;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GridTest, BlockToChunkRoundsTowardsMinusInfinityAndSaturates) {
  struct Case {
    double block;
    int32_t chunk;
  };
  // 1000 / 32 is 31.25 and gives 31, but -1000 / 32 is -31.25 and gives -32. For the smallest
  // negative double, a floor of the quotient alone would give 0, so the sign of the block itself
  // has to count. The products with 32 are exact in a double, so those cases sit right on chunk
  // borders.
  const Case kCases[] = {
      {0.0, 0},
      {-0.0, 0},
      {31.99, 0},
      {32.0, 1},
      {-0.5, -1},
      {-1e-300, -1},
      {-std::numeric_limits<double>::denorm_min(), -1},  // Division underflows to -0.0.
      {-32.0, -1},
      {-32.0001, -2},
      {-33.0, -2},
      {-64.0, -2},
      {-64.5, -3},
      {1000.0, 31},
      {-1000.0, -32},
      // The last chunks inside the int32 range, then beyond it.
      {2147483647.0 * 32, kMax},
      {-2147483648.0 * 32, kMin},
      {-2147483648.0 * 32 + 0.5, kMin},
      {2147483646.0 * 32 + 31.5, 2147483646},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::max(), kMax},
      {std::numeric_limits<double>::lowest(), kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {std::nan(""), 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(BlockToChunk(c.block), c.chunk) << "block " << c.block;
  }
}

TEST(GridTest, SaturatingFloorToInt32) {
  struct Case {
    double value;
    int32_t result;
  };
  // -2147483648.5 floors to one below the range and is raised to kMin; 2147483647.9 floors to kMax
  // and needs no limit.
  const Case kCases[] = {
      {-0.5, -1},           {2.999, 2},           {-2147483648.5, kMin}, {-2147483648.0, kMin},
      {2147483647.9, kMax}, {2147483648.0, kMax}, {-kInf, kMin},         {std::nan(""), 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SaturatingFloorToInt32(c.value), c.result) << "value " << c.value;
  }
}

TEST(GridTest, IntegerFloorDivision) {
  struct Case {
    int32_t chunk;
    int32_t region;   // Of 8 chunks.
    int32_t climate;  // Of 16 chunks.
  };
  // -9 / 8 is -1.125 and floors to -2, where C++ integer division would give -1. kMin + 1 checks
  // the same at the far end: it shares its region with kMin.
  const Case kCases[] = {
      {0, 0, 0},
      {7, 0, 0},
      {8, 1, 0},
      {15, 1, 0},
      {16, 2, 1},
      {-1, -1, -1},
      {-8, -1, -1},
      {-9, -2, -1},
      {-16, -2, -1},
      {-17, -3, -2},
      {kMax, 268435455, 134217727},
      {kMin, -268435456, -134217728},
      {kMin + 1, -268435456, -134217728},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ChunkToRegion(c.chunk), c.region) << "chunk " << c.chunk;
    EXPECT_EQ(ChunkToClimateRegion(c.chunk), c.climate) << "chunk " << c.chunk;
  }
  // Shows that FloorDiv works at compile time and for a divisor that is no power of two.
  static_assert(FloorDiv(-1, 3) == -1 && FloorDiv(-3, 3) == -1 && FloorDiv(3, 3) == 1);
}

TEST(GridTest, TruncatingBlockToChunkKeepsTheQueryBoxRounding) {
  struct Case {
    double block;
    int32_t chunk;
  };
  // -64.5 gives -2 here but -3 with BlockToChunk. Values out of range are limited as blocks before
  // the division, so 1e300 ends at kMax / 32, which is 67108863, and not at kMax.
  const Case kCases[] = {
      {0.0, 0},           {-10.0, 0},          {-31.9, 0},        {-32.0, -1},
      {-40.0, -1},        {-64.5, -2},         {31.9, 0},         {32.0, 1},
      {1e300, kMax / 32}, {-1e300, kMin / 32}, {std::nan(""), 0}, {-kInf, kMin / 32},
  };
  for (const Case& c : kCases) EXPECT_EQ(TruncatingBlockToChunk(c.block), c.chunk) << c.block;
}

TEST(GridTest, ClimateRegionBoxesAndTheirPlaceOnTheChunkGrid) {
  using fernmarch::util::ChunkBox;
  using fernmarch::util::ClimateRegionOnChunkGrid;
  // Both bounds are inclusive: climate region -1 covers chunks -16 to -1, and region 2 covers 32
  // to 47.
  constexpr ChunkBox kBox = ChunkBox::OfClimateRegion(-1, 2);
  static_assert(kBox.minX == -16 && kBox.maxX == -1 && kBox.minZ == 32 && kBox.maxZ == 47);
  constexpr ChunkBox kRegion = ChunkBox::OfRegion(-1, 2);
  static_assert(kRegion.minX == -8 && kRegion.maxX == -1 && kRegion.minZ == 16 &&
                kRegion.maxZ == 23);
  EXPECT_TRUE(ClimateRegionOnChunkGrid(kMax / 16, kMin / 16));
  // kMax / 16 + 1 is 134217728, and its first chunk, 2147483648, no longer fits in int32_t.
  EXPECT_FALSE(ClimateRegionOnChunkGrid(kMax / 16 + 1, 0));
  EXPECT_FALSE(ClimateRegionOnChunkGrid(0, kMin / 16 - 1));
  EXPECT_FALSE(ClimateRegionOnChunkGrid(kMax, kMax));
  // Every chunk of the last region on the grid converts back to it.
  EXPECT_EQ(ChunkToClimateRegion(kMax), kMax / 16);
  // kMin is a multiple of 16, so truncating and flooring agree on the wanted value.
  EXPECT_EQ(ChunkToClimateRegion(kMin), kMin / 16);
}

}  // namespace
