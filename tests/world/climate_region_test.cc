/*
 * Checks how a climate region maps a pixel's x and z to an element of its flat pixel list, and
 * when it counts as complete. The regions are filled so that each temperature equals its element's
 * index, so a value read back tells which element was read.
 */
#include "world/climate_region.h"

#include <gtest/gtest.h>

#include <optional>

namespace fernmarch::world {
namespace {

// A region whose pixel i has temperature i.
ClimateRegion Numbered(int pixels) {
  ClimateRegion region;
  for (int i = 0; i < pixels; ++i) region.Climate.push_back({.Temperature = float(i)});
  return region;
}

TEST(ClimateRegionTest, PixelAtReadsRowsOfConstantZ) {
  struct Case {
    int x, z;
    std::optional<float> want;  // Temperature = element index.
  };
  // The wanted index is z * 16 + x: {3, 2} gives 2 * 16 + 3 = 35.
  const Case kCases[] = {
      {0, 0, 0},   {1, 0, 1},   {0, 1, 16},  {15, 0, 15}, {15, 15, 255}, {3, 2, 35},
      {-1, 0, {}}, {16, 0, {}}, {0, 16, {}}, {0, -1, {}}, {-16, 1, {}},  // Would alias element 0 if
                                                                         // the index alone were
                                                                         // checked.
  };
  const ClimateRegion region = Numbered(256);
  EXPECT_TRUE(region.IsComplete());
  for (const Case& c : kCases) {
    std::optional<ClimatePixel> pixel = region.PixelAt(c.x, c.z);
    ASSERT_EQ(pixel.has_value(), c.want.has_value()) << c.x << "," << c.z;
    if (pixel) {
      EXPECT_EQ(pixel->Temperature, *c.want) << c.x << "," << c.z;
    }
  }
}

TEST(ClimateRegionTest, ShortRegionIsIncompleteAndNeverReadPastItsEnd) {
  const ClimateRegion shortRegion = Numbered(20);
  EXPECT_FALSE(shortRegion.IsComplete());
  // With 20 elements, (3, 1) is index 19, the last one present, and (4, 1) asks for 20, one past
  // the end.
  ASSERT_TRUE(shortRegion.PixelAt(3, 1).has_value());
  EXPECT_EQ(shortRegion.PixelAt(3, 1)->Temperature, 19);
  EXPECT_FALSE(shortRegion.PixelAt(4, 1).has_value());
  EXPECT_FALSE(shortRegion.PixelAt(15, 15).has_value());

  EXPECT_FALSE(Numbered(0).IsComplete());
  EXPECT_FALSE(Numbered(0).PixelAt(0, 0).has_value());
  // One surplus pixel also makes a region incomplete, so the size must equal 256, not merely reach
  // it.
  EXPECT_FALSE(Numbered(257).IsComplete());
}

}  // namespace
}  // namespace fernmarch::world
