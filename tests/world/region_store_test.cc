/*
 * Checks the store that keeps one region record for each x and z pair: creation on first request,
 * tier changes, bulk loading, clearing and the limit on creation. Records are handed out as
 * pointers, and a tier change shows up only through a pointer fetched afterwards. Two tests hold
 * their threads at a start gate and then let them race to create the same pairs.
 */
#include "world/region_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace fernmarch::world {
namespace {

TEST(RegionStoreTest, GetOrCreateMakesOneRegionWithDefaults) {
  RegionStore store;
  RegionPtr created = store.GetOrCreate(-1, -2);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(*created,
            (Region{.X = -1, .Z = -2, .HabitatQuality = 1.0, .LastTickTime = 0, .SimTier = 0}));
  // These compare pointers, so the later calls must return the very record created above, not an
  // equal copy.
  EXPECT_EQ(store.GetOrCreate(-1, -2), created);
  EXPECT_EQ(store.Get(-1, -2), created);
  EXPECT_EQ(store.Count(), 1);
}

TEST(RegionStoreTest, GetOfUnknownPairIsNullAndCreatesNothing) {
  RegionStore store;
  // Each lookup below differs from this pair in one coordinate only, so a key that ignored x or z
  // would wrongly find it.
  store.GetOrCreate(0, 0);
  EXPECT_EQ(store.Get(0, 1), nullptr);
  EXPECT_EQ(store.Get(1, 0), nullptr);
  EXPECT_EQ(store.Count(), 1);
}

TEST(RegionStoreTest, SetSimTierIsTheOnlyWayToChangeAStoredTier) {
  RegionStore store;
  RegionPtr before = store.GetOrCreate(3, 4);

  std::vector<Region> copies = store.All();
  ASSERT_EQ(copies.size(), 1u);
  // All returns copies, so this write must not reach the stored record.
  copies[0].SimTier = 1;
  EXPECT_EQ(store.Get(3, 4)->SimTier, 0);

  store.SetSimTier(3, 4, 1);
  EXPECT_EQ(store.Get(3, 4)->SimTier, 1);
  ASSERT_EQ(store.All().size(), 1u);
  EXPECT_EQ(store.All()[0].SimTier, 1);
  EXPECT_EQ(store.Snapshot()[0].SimTier, 1);
  // A handle read earlier is an immutable record: it is never written under
  // its reader.
  EXPECT_EQ(before->SimTier, 0);
  EXPECT_EQ(store.GetOrCreate(3, 4)->SimTier, 1);
}

TEST(RegionStoreTest, SetSimTierOnUnknownPairDoesNothing) {
  RegionStore store;
  store.SetSimTier(5, 5, 1);
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.Get(5, 5), nullptr);
}

TEST(RegionStoreTest, LoadFromReplacesEverythingAndLaterDuplicatesWin) {
  RegionStore store;
  store.GetOrCreate(9, 9);
  // The pair (1, 2) comes twice, so three records leave two stored, and the last one, with quality
  // 0.75 and time 30, is kept.
  store.LoadFrom({
      {.X = 1, .Z = 2, .HabitatQuality = 0.25, .LastTickTime = 10},
      {.X = -3, .Z = 4, .HabitatQuality = 0.5, .LastTickTime = 20},
      {.X = 1, .Z = 2, .HabitatQuality = 0.75, .LastTickTime = 30},
  });
  EXPECT_EQ(store.Count(), 2);
  EXPECT_EQ(store.Get(9, 9), nullptr);
  ASSERT_NE(store.Get(1, 2), nullptr);
  EXPECT_EQ(store.Get(1, 2)->HabitatQuality, 0.75);
  EXPECT_EQ(store.Get(1, 2)->LastTickTime, 30);
  // A loaded record is the stored one: GetOrCreate does not reset it.
  EXPECT_EQ(store.GetOrCreate(-3, 4)->HabitatQuality, 0.5);

  store.LoadFrom({});
  EXPECT_EQ(store.Count(), 0);
  EXPECT_TRUE(store.All().empty());
}

TEST(RegionStoreTest, ClearEmptiesTheStore) {
  RegionStore store;
  store.GetOrCreate(0, 0);
  store.GetOrCreate(0, 1);
  store.Clear();
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.Get(0, 0), nullptr);
}

TEST(RegionStoreConcurrencyTest, ConcurrentFirstGetOrCreateYieldsOneRegionPerPair) {
  constexpr int kThreads = 8;
  constexpr int kSide = 12;  // kSide * kSide new pairs.
  RegionStore store;
  std::atomic<int> ready{0};
  // Sized before any thread starts, and thread t touches only seen[t], so the results need no
  // lock.
  std::vector<std::vector<RegionPtr>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and then spins until all eight have, so that no thread can
      // finish its walk before another has begun.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread walks the pairs from a different start so that first uses
      // collide from every side.
      seen[t].resize(kSide * kSide);
      for (int n = 0; n < kSide * kSide; ++n) {
        // Starts lie 17 pairs apart: thread 3 begins at i = 51, which is x = 51 / 12 - 6 = -2 and
        // z = 51 % 12 - 6 = -3.
        const int i = (n + t * 17) % (kSide * kSide);
        seen[t][i] = store.GetOrCreate(i / kSide - kSide / 2, i % kSide - kSide / 2);
        store.SetSimTier(i / kSide - kSide / 2, i % kSide - kSide / 2, t % 2);
        store.All();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(store.Count(), kSide * kSide);
  for (int i = 0; i < kSide * kSide; ++i) {
    const int x = i / kSide - kSide / 2;
    const int z = i % kSide - kSide / 2;
    // Tier changes ran during the race, so threads may hold different records of one pair; only
    // the coordinates are compared.
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_NE(seen[t][i], nullptr);
      EXPECT_EQ(seen[t][i]->X, x);
      EXPECT_EQ(seen[t][i]->Z, z);
    }
  }
}

TEST(RegionStoreConcurrencyTest, RacingCreatorsOfOnePairGetTheSameRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // A pair is first created only once in a store, so each round takes a fresh store to run the
  // race again.
  for (int round = 0; round < kRounds; ++round) {
    RegionStore store;
    std::atomic<int> ready{0};
    std::vector<RegionPtr> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        got[t] = store.GetOrCreate(round, -round);
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(store.Count(), 1);
    // Nothing changes tiers in this test, so all threads must hold the identical pointer.
    for (const RegionPtr& region : got) ASSERT_EQ(region, got[0]) << "round " << round;
  }
}

TEST(RegionStoreTest, GetOrCreateCreatesNothingBeyondTheBound) {
  RegionStore store(2);
  ASSERT_NE(store.GetOrCreate(0, 0), nullptr);
  ASSERT_NE(store.GetOrCreate(0, 1), nullptr);
  EXPECT_EQ(store.GetOrCreate(0, 2), nullptr);
  EXPECT_EQ(store.Count(), 2);
  EXPECT_NE(store.GetOrCreate(0, 1), nullptr);  // Stored ones are still handed out.
  // The bound of two holds for GetOrCreate but not for LoadFrom: all three records are loaded, and
  // a new pair is still refused afterwards.
  store.LoadFrom({Region{.X = 5}, Region{.X = 6}, Region{.X = 7}});
  EXPECT_EQ(store.Count(), 3);
  EXPECT_EQ(store.GetOrCreate(8, 0), nullptr);
}

}  // namespace
}  // namespace fernmarch::world
