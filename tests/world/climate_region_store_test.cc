/*
 * Exercises the in-memory store of climate regions, which keeps one record for each coordinate
 * pair. Records go in through Store, which enforces a bound on their number and one on their
 * bytes, or through Restore, which ignores both; they come back as shared pointers from Get. Each
 * test builds its own store, so the tests share no state.
 */
#include "world/climate_region_store.h"

#include <gtest/gtest.h>

#include <string>

namespace fernmarch::world {
namespace {

// The pixel count is free, so a test can also build an incomplete record.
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
  // The pair is ordered: (0, -1) is another region than (-1, 0).
  EXPECT_EQ(store.Get(0, -1), nullptr);
}

TEST(ClimateRegionStoreTest, KeepsIncompleteRecordsAsTheyAre) {
  ClimateRegionStore store;
  ClimateRegion restored = MakeRegion(2, 3, 100, 1);
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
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

// The edges of both bounds: the last record that fits is stored, the next is
// refused with nothing changed; a replacement counts only its difference,
// and a restored record is taken whatever the bounds.
TEST(ClimateRegionStoreTest, StoreRefusesWhatWouldPassEitherBound) {
  const size_t one = ClimateRegionStore::RegionBytes(MakeRegion(0, 0, 256, 0));
  {
    // The byte bound is set high here, so only the count can refuse a record.
    ClimateRegionStore store(ClimateRegionStore::Limits{.maxRegions = 2, .maxBytes = 1 << 20});
    ASSERT_NE(store.Store(MakeRegion(0, 0, 256, 1)), nullptr);
    ASSERT_NE(store.Store(MakeRegion(0, 1, 256, 1)), nullptr);
    EXPECT_EQ(store.Store(MakeRegion(0, 2, 256, 1)), nullptr);
    EXPECT_EQ(store.Get(0, 2), nullptr);
    ASSERT_NE(store.Store(MakeRegion(0, 1, 256, 9)), nullptr);  // Replacing needs no room.
    EXPECT_EQ(store.Get(0, 1)->Climate[0].Temperature, 9);
    ASSERT_NE(store.Restore(MakeRegion(0, 2, 256, 1)), nullptr);
    EXPECT_EQ(store.Count(), 3);
    // Restoring has taken the count to 3, above the bound of 2, and Store still refuses a new
    // pair.
    EXPECT_EQ(store.Store(MakeRegion(0, 3, 256, 1)), nullptr);
  }
  {
    // The cost of one density entry with an empty key and a ten-byte value.
    const size_t extra = ClimateRegionStore::kMapOverheadBytes + 10;
    ClimateRegionStore store(
        ClimateRegionStore::Limits{.maxRegions = 100, .maxBytes = 2 * one + extra});
    ASSERT_NE(store.Store(MakeRegion(0, 0, 256, 1)), nullptr);
    ASSERT_NE(store.Store(MakeRegion(0, 1, 256, 1)), nullptr);
    EXPECT_EQ(store.Bytes(), 2 * one);
    ClimateRegion dense = MakeRegion(0, 1, 256, 2);
    dense.AnimalDensity = {{"", std::string(10, 'x')}};
    // Exactly at the bound, then one byte over it.
    ASSERT_EQ(ClimateRegionStore::RegionBytes(dense), one + extra);
    // Replacing takes the old `one` off and adds `one + extra`, which lands on the limit of `2 *
    // one + extra`.
    ASSERT_NE(store.Store(dense), nullptr);
    EXPECT_EQ(store.Bytes(), 2 * one + extra);
    // This changes only the local record; the stored one keeps its ten bytes.
    dense.AnimalDensity->begin()->second += "x";
    EXPECT_EQ(store.Store(dense), nullptr);
    EXPECT_EQ(store.Get(0, 1)->Climate[0].Temperature, 2);
    store.Clear();
    EXPECT_EQ(store.Bytes(), 0u);
  }
}

}  // namespace
}  // namespace fernmarch::world
