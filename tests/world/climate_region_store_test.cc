#include "world/climate_region_store.h"

#include <gtest/gtest.h>

namespace fernmarch::world {
namespace {

ClimateRegion MakeRegion(int x, int z, int pixels, float temperature) {
  ClimateRegion region;
  region.RegionX = x;
  region.RegionZ = z;
  region.Climate.assign(pixels, ClimatePixel{.Temperature = temperature});
  return region;
}

TEST(ClimateRegionStoreTest, StoreReplacesTheRecordOfThePair) {
  ClimateRegionStore store;
  ClimateRegionPtr first = store.Store(MakeRegion(-1, 0, 256, 5));
  ClimateRegionPtr second = store.Store(MakeRegion(-1, 0, 256, 25));
  EXPECT_EQ(store.Count(), 1);
  EXPECT_EQ(store.Get(-1, 0), second);
  EXPECT_EQ(store.Get(-1, 0)->Climate[0].Temperature, 25);
  // The replaced record is untouched for whoever still holds it.
  EXPECT_EQ(first->Climate[0].Temperature, 5);
  EXPECT_EQ(store.Get(0, -1), nullptr);
}

TEST(ClimateRegionStoreTest, KeepsIncompleteRecordsAsTheyAre) {
  ClimateRegionStore store;
  ClimateRegion restored = MakeRegion(2, 3, 100, 1);
  restored.AnimalDensity = {{"wolf", std::string("\x00\x01", 2)}};
  store.Store(restored);
  ASSERT_NE(store.Get(2, 3), nullptr);
  EXPECT_EQ(*store.Get(2, 3), restored);
  EXPECT_FALSE(store.Get(2, 3)->IsComplete());
}

TEST(ClimateRegionStoreTest, AllAndClear) {
  ClimateRegionStore store;
  store.Store(MakeRegion(0, 0, 256, 0));
  store.Store(MakeRegion(0, 1, 256, 0));
  EXPECT_EQ(store.All().size(), 2u);
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
  EXPECT_TRUE(store.All().empty());
  EXPECT_EQ(store.Get(0, 0), nullptr);
}

}  // namespace
}  // namespace fernmarch::world
