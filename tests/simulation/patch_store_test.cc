/*
 * Exercises a store of habitat patches that are looked up by ID or by chunk, and that get a
 * running number as their name when added without one. Single-store tests share a fixture: they
 * build a record, add it, then check the lookups, the count and how much of a 16 by 16 chunk
 * region is covered. The numbering and region tables build a new store per row, since numbers and
 * indexed chunks carry over between adds. Later tests cover naming without storing, numbers
 * running out, snapshots that stay the same until the store changes, and naming from several
 * threads at once.
 */
#include "simulation/patch_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fernmarch::simulation {
namespace {

// An empty ID asks the store to choose the name when the patch is added.
HabitatPatch MakePatch(std::string id, std::vector<ChunkPos> chunks = {}) {
  HabitatPatch patch;
  patch.ID = std::move(id);
  patch.Chunks = std::move(chunks);
  return patch;
}

// Every chunk of climate region (rx, rz).
std::vector<ChunkPos> RegionChunks(int rx, int rz) {
  std::vector<ChunkPos> chunks;
  // Region -1 on x gives chunks -16 to -1. The last chunk pushed is the one with the highest x and
  // z, and the replacement test relies on that when it pops the back.
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) chunks.push_back({rx * 16 + i, rz * 16 + j});
  }
  return chunks;
}

// GoogleTest builds a new fixture object for every test, so store_ starts empty and its numbering
// starts at patch-0001.
class PatchStoreTest : public ::testing::Test {
 protected:
  // Adds a patch and returns the ID it was stored under.
  std::string AddOrDie(HabitatPatch patch) {
    auto stored = store_.Add(std::move(patch));
    // EXPECT is used because ASSERT returns without a value and cannot compile in a function that
    // returns a string. On failure the caller gets an empty ID and the test goes on.
    EXPECT_TRUE(stored.ok()) << stored.status().message();
    return stored.ok() ? (*stored)->ID : "";
  }

  PatchStore store_;
};

TEST_F(PatchStoreTest, NumberingContinuesAfterTheHighestNumberSeen) {
  struct Case {
    std::vector<std::string> added;  // IDs added first, in order; "" = none.
    std::string wantNext;            // Name of the next patch added without an ID.
  };
  // The number is padded to at least four digits and grows past them, so 9999 is followed by
  // 10000. In the row with patch-0003 and an unnamed patch, the unnamed one takes 0004 and the
  // next gets 0005. Digits are read up to the first other character, so 12abc counts as 12. A
  // negative number, or one too large for 64 bits, does not move the numbering.
  const Case kCases[] = {
      {{}, "patch-0001"},
      {{""}, "patch-0002"},
      {{"", ""}, "patch-0003"},
      {{"patch-0042"}, "patch-0043"},
      {{"patch-0010", "patch-0005"}, "patch-0011"},  // A lower number leaves it.
      {{"patch-0003", ""}, "patch-0005"},
      {{"patch-9999"}, "patch-10000"},
      {{"patch-10000"}, "patch-10001"},
      {{"patch-12abc"}, "patch-0013"},
      {{"patch--5"}, "patch-0001"},
      // IDs of another form are kept and leave the numbering alone.
      {{"meadow"}, "patch-0001"},
      {{"Patch-0042"}, "patch-0001"},
      {{"patch-x"}, "patch-0001"},
      {{"patch-99999999999999999999"}, "patch-0001"},
  };
  for (const Case& c : kCases) {
    PatchStore store;
    for (const std::string& id : c.added) {
      auto added = store.Add(MakePatch(id));
      ASSERT_TRUE(added.ok());
      if (!id.empty()) {
        EXPECT_EQ((*added)->ID, id);
      }
    }
    auto next = store.Add(MakePatch(""));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)->ID, c.wantNext) << "after " << c.added.size() << " adds";
    // IDs that did not move the numbering must still be stored under exactly the text they came
    // with.
    for (const std::string& id : c.added) {
      if (!id.empty()) {
        EXPECT_NE(store.Get(id), nullptr) << id;
      }
    }
  }
}

TEST_F(PatchStoreTest, AddHandsOutTheStoredRecordWithEmptyMaps) {
  auto added = store_.Add(MakePatch("", {{1, 2}}));
  ASSERT_TRUE(added.ok());
  HabitatPatchPtr patch = *added;
  // Both lookups must return the same handle that Add gave out, not an equal copy.
  EXPECT_EQ(store_.Get("patch-0001"), patch);
  EXPECT_EQ(store_.GetByChunk(1, 2), patch);
  EXPECT_TRUE(patch->Populations.empty());
  EXPECT_TRUE(patch->CarryingCaps.empty());
  EXPECT_TRUE(patch->HuntingPressure.empty());
  // Contents changed through the handle are the stored contents.
  patch->Populations["fernmarch:test-prey"] = 12;
  EXPECT_EQ(store_.Get("patch-0001")->Populations.at("fernmarch:test-prey"), 12);
}

TEST_F(PatchStoreTest, RemoveClearsTheChunkIndexOfThePatch) {
  std::vector<ChunkPos> chunks = RegionChunks(0, 0);
  // This chunk lies in region (-1, 0), so removal has to clean up more than one region.
  chunks.push_back({-3, 7});
  const std::string removed = AddOrDie(MakePatch("", chunks));
  const std::string kept = AddOrDie(MakePatch("", {{40, 40}}));
  // Without this check, the later expectation that the region is uncovered could pass on an index
  // that was never filled.
  ASSERT_TRUE(store_.RegionFullyCovered(0, 0));
  EXPECT_TRUE(store_.Remove(removed));

  EXPECT_EQ(store_.Get(removed), nullptr);
  for (const auto& [x, z] : chunks) ASSERT_EQ(store_.GetByChunk(x, z), nullptr) << x << "," << z;
  // The index itself is cleared, not just hidden behind the missing patch.
  EXPECT_FALSE(store_.RegionFullyCovered(0, 0));
  EXPECT_EQ(store_.GetByChunk(40, 40), store_.Get(kept));
  EXPECT_EQ(store_.Count(), 1);
  EXPECT_FALSE(store_.Remove(removed));
  EXPECT_FALSE(store_.Remove("patch-9999"));
  EXPECT_EQ(store_.Count(), 1);
}

// Chunk (0, 1) is claimed by both patches and the later add wins it. Removing the earlier patch
// must drop (0, 0) but check who owns (0, 1) before unindexing it.
TEST_F(PatchStoreTest, RemoveLeavesChunksThatALaterPatchTookOver) {
  AddOrDie(MakePatch("patch-0001", {{0, 0}, {0, 1}}));
  AddOrDie(MakePatch("patch-0002", {{0, 1}, {0, 2}}));
  EXPECT_EQ(store_.GetByChunk(0, 1)->ID, "patch-0002");
  EXPECT_TRUE(store_.Remove("patch-0001"));
  EXPECT_EQ(store_.GetByChunk(0, 0), nullptr);
  ASSERT_NE(store_.GetByChunk(0, 1), nullptr);
  EXPECT_EQ(store_.GetByChunk(0, 1)->ID, "patch-0002");
}

TEST_F(PatchStoreTest, ReplacingAPatchUnindexesChunksItNoLongerHolds) {
  AddOrDie(MakePatch("patch-0001", RegionChunks(0, 0)));
  ASSERT_TRUE(store_.RegionFullyCovered(0, 0));
  std::vector<ChunkPos> fewer = RegionChunks(0, 0);
  fewer.pop_back();  // Chunk (15, 15).
  AddOrDie(MakePatch("patch-0001", fewer));
  // Adding under an ID already in use replaces the record, so the count stays at 1.
  EXPECT_EQ(store_.Count(), 1);
  EXPECT_EQ(store_.GetByChunk(15, 15), nullptr);
  EXPECT_EQ(store_.GetByChunk(0, 0)->Area(), 255);
  EXPECT_FALSE(store_.RegionFullyCovered(0, 0));
}

TEST_F(PatchStoreTest, RegionFullyCoveredNeedsEveryChunkOfTheRegion) {
  struct Case {
    int missingX, missingZ;
  };
  // The four corners catch off-by-one errors at the region's edges; (7, 9) is a gap in the
  // interior.
  const Case kCases[] = {{0, 0}, {15, 0}, {0, 15}, {15, 15}, {7, 9}};
  for (const Case& c : kCases) {
    PatchStore store;
    std::vector<ChunkPos> chunks;
    for (const ChunkPos& chunk : RegionChunks(0, 0)) {
      if (chunk != ChunkPos{c.missingX, c.missingZ}) chunks.push_back(chunk);
    }
    // Chunks beyond the region's edge make up for nothing.
    for (int i = -1; i <= 16; ++i) {
      // Together these four lines form a ring one chunk wide around the region. It has 68 distinct
      // chunks, with its corners listed twice, so the patch holds more than 256 chunks while the
      // region itself has 255.
      chunks.push_back({16, i});
      chunks.push_back({-1, i});
      chunks.push_back({i, 16});
      chunks.push_back({i, -1});
    }
    ASSERT_TRUE(store.Add(MakePatch("", chunks)).ok());
    EXPECT_FALSE(store.RegionFullyCovered(0, 0)) << c.missingX << "," << c.missingZ;
    EXPECT_EQ(store.CoveredChunks(0, 0), 255);
  }
}

TEST_F(PatchStoreTest, CoveredChunksCountsOnlyTheRegionsOwnChunks) {
  EXPECT_EQ(store_.CoveredChunks(0, 0), 0);
  // Two patches sharing region (-1, -1) and spilling into its neighbours.
  AddOrDie(MakePatch("", {{-16, -16}, {-1, -1}, {0, 0}, {-17, -1}}));
  AddOrDie(MakePatch("", {{-8, -8}, {-8, -9}, {-1, -16}}));
  // The first patch gives (-16, -16) and (-1, -1), the second gives its three chunks, which makes
  // 5. Chunk coordinates must round down to a region: -17 belongs to region -2 and -1 to region
  // -1, where division that truncates would put -1 in region 0.
  EXPECT_EQ(store_.CoveredChunks(-1, -1), 5);
  EXPECT_EQ(store_.CoveredChunks(0, 0), 1);
  EXPECT_EQ(store_.CoveredChunks(-2, -1), 1);
  // Regions reaching past the int32 chunk grid hold nothing.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  AddOrDie(MakePatch("", {{kMax, kMax}}));
  // kMax / 16 is 134217727, whose region ends exactly at chunk 2147483647. The next region starts
  // one past the largest int32, so its chunk coordinates must not wrap round to existing ones.
  EXPECT_EQ(store_.CoveredChunks(kMax / 16, kMax / 16), 1);
  EXPECT_EQ(store_.CoveredChunks(kMax / 16 + 1, 0), 0);
  EXPECT_EQ(store_.CoveredChunks(std::numeric_limits<int32_t>::min(), 0), 0);
  EXPECT_FALSE(store_.RegionFullyCovered(kMax, kMax));
}

TEST_F(PatchStoreTest, RegionFullyCoveredAcrossPatchesAndNegativeRegions) {
  std::vector<ChunkPos> west, east;
  // The region spans x from -16 to -1, so the split gives two patches of 8 columns, 128 chunks
  // each. Neither covers the region alone.
  for (const ChunkPos& chunk : RegionChunks(-1, 0)) {
    (chunk.first < -8 ? west : east).push_back(chunk);
  }
  AddOrDie(MakePatch("", west));
  EXPECT_FALSE(store_.RegionFullyCovered(-1, 0));
  AddOrDie(MakePatch("", east));
  EXPECT_TRUE(store_.RegionFullyCovered(-1, 0));
  EXPECT_FALSE(store_.RegionFullyCovered(0, 0));
  EXPECT_FALSE(store_.RegionFullyCovered(-1, -1));
  // Regions reaching past the chunk grid hold chunks no patch can.
  EXPECT_FALSE(store_.RegionFullyCovered(std::numeric_limits<int>::max(), 0));
  EXPECT_FALSE(store_.RegionFullyCovered(0, std::numeric_limits<int>::min()));
}

TEST_F(PatchStoreTest, ClearRestartsNumberingAndEmptiesTheIndex) {
  AddOrDie(MakePatch("patch-0500", {{1, 1}}));
  store_.Clear();
  EXPECT_EQ(store_.Count(), 0);
  EXPECT_TRUE(store_.All().empty());
  EXPECT_EQ(store_.GetByChunk(1, 1), nullptr);
  EXPECT_EQ(AddOrDie(MakePatch("")), "patch-0001");
}

TEST_F(PatchStoreTest, AssignIDsNamesOnlyUnnamedPatchesInOrder) {
  AddOrDie(MakePatch("patch-0007"));
  std::vector<HabitatPatch> built = {MakePatch(""), MakePatch("meadow"), MakePatch("")};
  // Numbering stands at 7, so the unnamed patches become 8 and 9. NextID then uses up 10, and the
  // final Add gets 11.
  ASSERT_TRUE(store_.AssignIDs(built).ok());
  EXPECT_EQ(built[0].ID, "patch-0008");
  EXPECT_EQ(built[1].ID, "meadow");
  EXPECT_EQ(built[2].ID, "patch-0009");
  // Named but not yet added: the numbering already moved past them.
  auto next = store_.NextID();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, "patch-0010");
  EXPECT_EQ(AddOrDie(MakePatch("")), "patch-0011");
  // The two stored patches are patch-0007 and patch-0011; AssignIDs and NextID use up numbers
  // without storing anything.
  EXPECT_EQ(store_.Count(), 2);
}

TEST_F(PatchStoreTest, ExhaustedNumberingFailsWithoutStoringOrNaming) {
  // This is the largest int64 value, so it can be stored but leaves no number above it.
  AddOrDie(MakePatch("patch-9223372036854775807"));
  auto added = store_.Add(MakePatch("", {{3, 3}}));
  EXPECT_FALSE(added.ok());
  EXPECT_EQ(added.status().code(), util::StatusCode::kResourceExhausted);
  // The failed Add must leave no trace, neither a record nor an index entry for (3, 3).
  EXPECT_EQ(store_.Count(), 1);
  EXPECT_EQ(store_.GetByChunk(3, 3), nullptr);
  EXPECT_FALSE(store_.NextID().ok());
  std::vector<HabitatPatch> built = {MakePatch("")};
  EXPECT_FALSE(store_.AssignIDs(built).ok());
  EXPECT_TRUE(built[0].ID.empty());
  // Patches that bring their own ID are still stored.
  EXPECT_EQ(AddOrDie(MakePatch("meadow")), "meadow");
}

TEST_F(PatchStoreTest, AssignIDsNamesNoneWhenTheNumbersRunOutPartWay) {
  // One number is left and two are needed. AssignIDs must name neither patch and must not use up
  // that number, which the last Add then receives.
  AddOrDie(MakePatch("patch-9223372036854775806"));
  std::vector<HabitatPatch> built = {MakePatch(""), MakePatch("")};
  EXPECT_FALSE(store_.AssignIDs(built).ok());
  EXPECT_TRUE(built[0].ID.empty());
  EXPECT_TRUE(built[1].ID.empty());
  EXPECT_EQ(AddOrDie(MakePatch("")), "patch-9223372036854775807");
}

TEST_F(PatchStoreTest, SnapshotIsTheSameListUntilTheStoreChanges) {
  const std::string first = AddOrDie(MakePatch("", {{0, 0}}));
  const PatchStore::PatchList a = store_.Snapshot();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0], store_.Get(first));
  EXPECT_EQ(store_.Snapshot(), a);
  // Changing a stored patch's contents is not a change of the store.
  store_.Get(first)->Populations["m:deer"] = 3;
  EXPECT_EQ(store_.Snapshot(), a);

  using Change = std::function<void(PatchStore&)>;
  // The changes run in this order on one store and depend on it: "add" creates the patch-0002 that
  // "remove" deletes, and "clear" comes last so that the store ends up empty.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"add",
       [](PatchStore& s) {
         ASSERT_TRUE(s.Add(MakePatch("", {{5, 5}})).ok());
       }},
      {"replace",
       [&](PatchStore& s) {
         ASSERT_TRUE(s.Add(MakePatch(first, {{0, 0}})).ok());
       }},
      {"remove", [](PatchStore& s) { ASSERT_TRUE(s.Remove("patch-0002")); }},
      {"clear", [](PatchStore& s) { s.Clear(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const PatchStore::PatchList before = store_.Snapshot();
    change(store_);
    const PatchStore::PatchList after = store_.Snapshot();
    EXPECT_NE(after, before);
    // Sets are compared so that the order of either list plays no part.
    std::set<std::string> listed;
    for (const HabitatPatchPtr& patch : *after) listed.insert(patch->ID);
    std::set<std::string> stored;
    for (const HabitatPatchPtr& patch : store_.All()) stored.insert(patch->ID);
    EXPECT_EQ(listed, stored);
  }
  // A failed remove changes nothing.
  const PatchStore::PatchList empty = store_.Snapshot();
  EXPECT_FALSE(store_.Remove("patch-0001"));
  EXPECT_EQ(store_.Snapshot(), empty);
}

TEST_F(PatchStoreTest, SnapshotListsShorterIdsFirstThenInTextOrder) {
  // Plain text order would put patch-10000 before patch-9999 and zone last. Comparing length first
  // keeps the numbered IDs in numeric order once they outgrow four digits.
  for (const char* id : {"patch-10000", "patch-0010", "zone", "patch-0002", "patch-9999"}) {
    AddOrDie(MakePatch(id, {}));
  }
  std::vector<std::string> ids;
  for (const HabitatPatchPtr& patch : *store_.Snapshot()) ids.push_back(patch->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"zone", "patch-0002", "patch-0010", "patch-9999",
                                           "patch-10000"}));
}

TEST(PatchStoreConcurrencyTest, ConcurrentNamingNeverRepeatsAnID) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  PatchStore store;
  std::atomic<int> ready{0};
  // Sized up front so that each thread appends to its own inner list and the outer vector never
  // changes while threads run.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads wait until all eight have started, so that their calls really overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Gives every step its own chunk, for example thread 3 at step 5 uses x = 605, so no patch
        // takes a chunk from another.
        const int32_t x = t * kPerThread + i;
        // Even steps store a patch and odd steps just take a number, because both draw on the same
        // numbering and must not collide.
        if (i % 2 == 0) {
          auto added = store.Add(MakePatch("", {{x, 0}}));
          ASSERT_TRUE(added.ok());
          ids[t].push_back((*added)->ID);
        } else {
          auto id = store.NextID();
          ASSERT_TRUE(id.ok());
          ids[t].push_back(*id);
        }
        // The results are ignored; these reads are here to run alongside other threads' writes.
        store.GetByChunk(x, 0);
        store.RegionFullyCovered(0, 0);
        store.All();
        // A snapshot is never torn: it holds exactly what some state of the
        // store held, so at least every patch this thread has added so far.
        const PatchStore::PatchList snapshot = store.Snapshot();
        // Adds happen on even steps, so after step 4 this thread has stored 4 / 2 + 1 = 3 patches.
        ASSERT_GE(snapshot->size(), static_cast<size_t>(i / 2 + 1));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // 8 threads taking 200 numbers each must give 1600 different IDs; a repeated one would shrink
  // the set. Half of the steps stored a patch, hence the count of 800.
  EXPECT_EQ(unique.size(), size_t{kThreads} * kPerThread);
  EXPECT_EQ(store.Count(), kThreads * kPerThread / 2);
}

}  // namespace
}  // namespace fernmarch::simulation
