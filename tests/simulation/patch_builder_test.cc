#include "simulation/patch_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simulation/habitat_patch.h"
#include "simulation/habitat_type.h"
#include "simulation/patch_store.h"
#include "world/climate_region.h"
#include "world/climate_region_store.h"

namespace fernmarch::simulation {
namespace {

using world::ClimatePixel;
using world::ClimateRegion;

// Pixels of known habitat types, named by their bands (temperature, rainfall,
// vegetation).
constexpr ClimatePixel kType122 = {5, 0.5f, 0.5f, 0};   // cold-moderate-shrub
constexpr ClimatePixel kType222 = {15, 0.5f, 0.5f, 0};  // temperate-moderate-shrub
constexpr ClimatePixel kType223 = {15, 0.5f, 0.8f, 0};  // temperate-moderate-forest
constexpr ClimatePixel kType233 = {15, 0.8f, 0.8f, 0};  // temperate-wet-forest
constexpr ClimatePixel kType322 = {25, 0.5f, 0.5f, 0};  // warm-moderate-shrub
constexpr ClimatePixel kType332 = {25, 0.8f, 0.5f, 0};  // warm-wet-shrub
constexpr ClimatePixel kType333 = {25, 0.8f, 0.8f, 0};  // warm-wet-forest
constexpr ClimatePixel kType000 = {-5, 0.1f, 0.1f, 0};  // frozen-arid-barren

constexpr int kMaxRegion = 134217727;   // (2^31 - 16) / 16: chunks up to INT32_MAX.
constexpr int kMinRegion = -134217728;  // -2^31 / 16: chunks from INT32_MIN.

HabitatType TypeOf(const ClimatePixel& p) {
  return ClassifyHabitat(p.Temperature, p.Rainfall, std::max(p.ForestDensity, p.ShrubDensity));
}

// The pixel of a chunk, by global chunk coordinates.
using PixelFn = std::function<ClimatePixel(int64_t chunkX, int64_t chunkZ)>;

ClimateRegion MakeRegion(int regionX, int regionZ, const PixelFn& pixelAt) {
  ClimateRegion region;
  region.RegionX = regionX;
  region.RegionZ = regionZ;
  for (int pz = 0; pz < 16; ++pz) {
    for (int px = 0; px < 16; ++px) {
      region.Climate.push_back(pixelAt(int64_t{regionX} * 16 + px, int64_t{regionZ} * 16 + pz));
    }
  }
  return region;
}

PixelFn Uniform(ClimatePixel pixel) {
  return [pixel](int64_t, int64_t) { return pixel; };
}

std::set<ChunkPos> ChunkSet(const HabitatPatch& patch) {
  return {patch.Chunks.begin(), patch.Chunks.end()};
}

// Chunk sides shared by two patches, counted by brute force.
int SharedSides(const HabitatPatch& a, const HabitatPatch& b) {
  const std::set<ChunkPos> inB = ChunkSet(b);
  int sides = 0;
  for (const auto& [x, z] : a.Chunks) {
    for (const ChunkPos& next :
         {ChunkPos{x, z - 1}, ChunkPos{x + 1, z}, ChunkPos{x, z + 1}, ChunkPos{x - 1, z}}) {
      sides += static_cast<int>(inB.contains(next));
    }
  }
  return sides;
}

class PatchBuilderTest : public testing::Test {
 protected:
  void Store(int regionX, int regionZ, const PixelFn& pixelAt) {
    climate_.Store(MakeRegion(regionX, regionZ, pixelAt));
  }

  void Build(int regionX, int regionZ) {
    const util::Status status = builder_.OnRegionReceived(regionX, regionZ);
    ASSERT_TRUE(status.ok()) << status.message();
  }

  // Stored patches, by id.
  std::vector<HabitatPatchPtr> Patches() const {
    std::vector<HabitatPatchPtr> all = patches_.All();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
    return all;
  }

  std::vector<int> Areas() const {
    std::vector<int> areas;
    for (const HabitatPatchPtr& patch : Patches()) areas.push_back(patch->Area());
    return areas;
  }

  std::string IdAt(int32_t chunkX, int32_t chunkZ) const {
    const HabitatPatchPtr patch = patches_.GetByChunk(chunkX, chunkZ);
    return patch ? patch->ID : "none";
  }

  // Every chunk lies in one stored patch at most, and the chunk index names
  // the patch that lists the chunk.
  void ExpectChunksConsistent() const {
    std::set<ChunkPos> seen;
    for (const HabitatPatchPtr& patch : patches_.All()) {
      for (const ChunkPos& chunk : patch->Chunks) {
        EXPECT_TRUE(seen.insert(chunk).second)
            << chunk.first << "," << chunk.second << " in two patches";
        EXPECT_EQ(IdAt(chunk.first, chunk.second), patch->ID);
      }
    }
  }

  // For patches built in one call: each pair sharing chunk sides is linked both
  // ways with the number of shared sides and a permeability from similarity;
  // no other links; lists are sorted longest border first.
  void ExpectEdgesMatchBorders() const {
    const std::vector<HabitatPatchPtr> all = Patches();
    for (const HabitatPatchPtr& a : all) {
      std::map<std::string, PatchEdge> edges;
      for (const PatchEdge& edge : a->Neighbors) {
        EXPECT_TRUE(edges.emplace(edge.TargetPatchID, edge).second) << "duplicate edge";
      }
      for (const HabitatPatchPtr& b : all) {
        if (a == b) continue;
        const int shared = SharedSides(*a, *b);
        auto it = edges.find(b->ID);
        if (shared == 0) {
          EXPECT_EQ(it, edges.end()) << a->ID << " linked to " << b->ID;
          continue;
        }
        ASSERT_NE(it, edges.end()) << a->ID << " not linked to " << b->ID;
        EXPECT_EQ(it->second.BorderLength, shared) << a->ID << " -> " << b->ID;
        const int differing = (a->HabitatType.TempBand != b->HabitatType.TempBand) +
                              (a->HabitatType.RainBand != b->HabitatType.RainBand) +
                              (a->HabitatType.VegBand != b->HabitatType.VegBand);
        const double want[] = {1.0, 0.7, 0.4, 0.1};
        EXPECT_NEAR(it->second.Permeability, want[differing], 1e-12);
      }
      EXPECT_TRUE(std::is_sorted(
          a->Neighbors.begin(), a->Neighbors.end(),
          [](const PatchEdge& x, const PatchEdge& y) { return x.BorderLength > y.BorderLength; }))
          << a->ID;
    }
  }

  PatchStore patches_;
  world::ClimateRegionStore climate_;
  PatchBuilder builder_{patches_, climate_};
};

TEST_F(PatchBuilderTest, UniformRegionGivesOneFreshPatch) {
  struct Case {
    int regionX, regionZ;
  };
  // The last two reach the ends of the int32 chunk grid; their outer
  // neighbours lie beyond it and are skipped.
  const Case kCases[] = {{0, 0}, {-1, 2}, {kMaxRegion, kMaxRegion}, {kMinRegion, kMinRegion}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "region " << c.regionX << "," << c.regionZ);
    patches_.Clear();
    climate_.Clear();
    const ClimatePixel pixel = {15, 0.5f, 0.3f, 0.5f};  // Shrub beats forest.
    Store(c.regionX, c.regionZ, Uniform(pixel));
    Build(c.regionX, c.regionZ);

    const std::vector<HabitatPatchPtr> all = Patches();
    ASSERT_EQ(all.size(), 1u);
    const HabitatPatch& patch = *all[0];
    EXPECT_EQ(patch.ID, "patch-0001");
    EXPECT_EQ(patch.HabitatType, (HabitatType{2, 2, 2}));
    std::set<ChunkPos> want;
    for (int64_t i = 0; i < 16; ++i) {
      for (int64_t j = 0; j < 16; ++j) {
        want.emplace(static_cast<int32_t>(int64_t{c.regionX} * 16 + i),
                     static_cast<int32_t>(int64_t{c.regionZ} * 16 + j));
      }
    }
    EXPECT_EQ(ChunkSet(patch), want);
    EXPECT_EQ(patch.Area(), 256);
    EXPECT_TRUE(patch.Neighbors.empty());
    EXPECT_FLOAT_EQ(patch.AvgTemperature, 15);
    EXPECT_FLOAT_EQ(patch.AvgRainfall, 0.5f);
    EXPECT_FLOAT_EQ(patch.AvgForest, 0.3f);  // Forest alone, not the denser cover.
    EXPECT_TRUE(patch.Populations.empty());
    EXPECT_TRUE(patch.CarryingCaps.empty());
    EXPECT_TRUE(patch.HuntingPressure.empty());
    EXPECT_EQ(patch.LastTickTime, 0);
    EXPECT_EQ(patch.ExploredFraction, 0);
    EXPECT_TRUE(patches_.RegionFullyCovered(c.regionX, c.regionZ));
  }
}

TEST_F(PatchBuilderTest, LargePatchesSplitAtTruncatedMidpoints) {
  struct Piece {
    int area;
    int minX, maxX;  // Checked when minX <= maxX.
  };
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> regions;
    PixelFn pixelAt;
    std::pair<int, int> build;
    std::vector<Piece> pieces;  // In id order.
  };
  const Case kCases[] = {
      {"272 chunks, x 0 to 16",
       {{0, 0}, {1, 0}},
       [](int64_t x, int64_t) { return x <= 16 ? kType222 : kType322; },
       {0, 0},
       {{144, 0, 8}, {128, 9, 16}, {240, 17, 31}}},
      {"512 chunks, x -16 to 15: (-16 + 15) / 2 is 0, then -8",
       {{-1, 0}, {0, 0}},
       Uniform(kType222),
       {0, 0},
       {{144, -16, -8}, {128, -7, 0}, {240, 1, 15}}},
      {"nine regions around (1, 1)",
       {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}},
       Uniform(kType222),
       {1, 1},
       std::vector<Piece>(16, Piece{144, 0, -1})},
      // Sides of 13, 11, 12 and 12 chunks: (-16 + 7) / 2 is -4, not -5.
      {"nine regions around (0, 0)",
       {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1}},
       Uniform(kType222),
       {0, 0},
       {{169, -16, -4},
        {143, -16, -4},
        {143, -3, 7},
        {121, -3, 7},
        {156, -16, -4},
        {156, -16, -4},
        {132, -3, 7},
        {132, -3, 7},
        {156, 8, 19},
        {132, 8, 19},
        {156, 20, 31},
        {132, 20, 31},
        {144, 8, 19},
        {144, 8, 19},
        {144, 20, 31},
        {144, 20, 31}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    patches_.Clear();
    climate_.Clear();
    for (const auto& [x, z] : c.regions) Store(x, z, c.pixelAt);
    Build(c.build.first, c.build.second);

    const std::vector<HabitatPatchPtr> all = Patches();
    ASSERT_EQ(all.size(), c.pieces.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const HabitatPatch& patch = *all[i];
      SCOPED_TRACE(patch.ID);
      EXPECT_EQ(patch.ID, FormatPatchID(static_cast<int64_t>(i) + 1));
      EXPECT_EQ(patch.Area(), c.pieces[i].area);
      if (c.pieces[i].minX <= c.pieces[i].maxX) {
        const auto [least, greatest] = std::minmax_element(
            patch.Chunks.begin(), patch.Chunks.end(),
            [](const ChunkPos& a, const ChunkPos& b) { return a.first < b.first; });
        EXPECT_EQ(least->first, c.pieces[i].minX);
        EXPECT_EQ(greatest->first, c.pieces[i].maxX);
      }
      // Every piece carries its parent's type and averages.
      const ClimatePixel& pixel = c.pixelAt(patch.Chunks[0].first, patch.Chunks[0].second);
      EXPECT_EQ(patch.HabitatType, TypeOf(pixel));
      EXPECT_FLOAT_EQ(patch.AvgTemperature, pixel.Temperature);
      EXPECT_FLOAT_EQ(patch.AvgRainfall, pixel.Rainfall);
      EXPECT_FLOAT_EQ(patch.AvgForest, pixel.ForestDensity);
    }
    ExpectChunksConsistent();
    ExpectEdgesMatchBorders();
  }
}

TEST_F(PatchBuilderTest, NineUniformRegionsGiveAGridOfLinkedPieces) {
  for (int x = 0; x <= 2; ++x) {
    for (int z = 0; z <= 2; ++z) Store(x, z, Uniform(kType222));
  }
  Build(1, 1);
  // Sixteen 12 x 12 squares: 24 adjacent pairs, each sharing 12 sides.
  size_t edges = 0;
  for (const HabitatPatchPtr& patch : Patches()) {
    EXPECT_GE(patch->Neighbors.size(), 2u);
    EXPECT_LE(patch->Neighbors.size(), 4u);
    for (const PatchEdge& edge : patch->Neighbors) {
      EXPECT_EQ(edge.BorderLength, 12);
      EXPECT_DOUBLE_EQ(edge.Permeability, 1.0);
    }
    edges += patch->Neighbors.size();
  }
  EXPECT_EQ(edges, 48u);
  for (int x = 0; x <= 2; ++x) {
    for (int z = 0; z <= 2; ++z) EXPECT_TRUE(patches_.RegionFullyCovered(x, z));
  }
}

TEST_F(PatchBuilderTest, StraightBorderIsCountedOnceOnEachSide) {
  struct Case {
    ClimatePixel left, right;
    double permeability;
  };
  const Case kCases[] = {
      {kType222, kType322, 0.7},  // One band differs.
      {kType222, kType332, 0.4},  // Two.
      {kType222, kType333, 0.1},  // All three.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(TypeOf(c.right).String());
    patches_.Clear();
    Store(0, 0, [&c](int64_t x, int64_t) { return x < 8 ? c.left : c.right; });
    Build(0, 0);

    const std::vector<HabitatPatchPtr> all = Patches();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->HabitatType, TypeOf(c.left));  // Grown first.
    for (const auto& [from, to] : {std::pair{all[0], all[1]}, std::pair{all[1], all[0]}}) {
      EXPECT_EQ(from->Area(), 128);
      ASSERT_EQ(from->Neighbors.size(), 1u);
      EXPECT_EQ(from->Neighbors[0].TargetPatchID, to->ID);
      EXPECT_EQ(from->Neighbors[0].BorderLength, 16);
      EXPECT_NEAR(from->Neighbors[0].Permeability, c.permeability, 1e-12);
    }
  }
}

TEST_F(PatchBuilderTest, SmallPatchJoinsTheMostSimilarNeighbourEarliestOnTies) {
  // Left half x 0..7, right half x 8..15, and a small patch of type
  // (2, 2, 3) over chunks x 3..12 of row z 0, touching both halves. The left
  // half is grown (and listed) first.
  struct Case {
    const char* name;
    ClimatePixel left, right;
    bool joinsLeft;
  };
  const Case kCases[] = {
      {"similarity 1/3 left, 2/3 right", kType322, kType222, false},
      {"2/3 on both sides", kType222, kType233, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    patches_.Clear();
    Store(0, 0, [&c](int64_t x, int64_t z) {
      if (z == 0 && x >= 3 && x <= 12) return kType223;
      return x < 8 ? c.left : c.right;
    });
    Build(0, 0);

    const std::vector<HabitatPatchPtr> all = Patches();
    ASSERT_EQ(all.size(), 2u);
    const HabitatPatch& absorber = c.joinsLeft ? *all[0] : *all[1];
    const HabitatPatch& other = c.joinsLeft ? *all[1] : *all[0];
    const ClimatePixel& own = c.joinsLeft ? c.left : c.right;
    EXPECT_EQ(absorber.Area(), 123 + 10);
    EXPECT_EQ(other.Area(), 123);
    for (int x = 3; x <= 12; ++x) EXPECT_EQ(IdAt(x, 0), absorber.ID) << x;
    // The absorber keeps its own type and averages.
    EXPECT_EQ(absorber.HabitatType, TypeOf(own));
    EXPECT_FLOAT_EQ(absorber.AvgTemperature, own.Temperature);
    EXPECT_FLOAT_EQ(absorber.AvgForest, own.ForestDensity);
    EXPECT_TRUE(patches_.RegionFullyCovered(0, 0));
    ExpectChunksConsistent();
    ExpectEdgesMatchBorders();
  }
}

// A 3 x 3 patch in a corner of a lone region, cut off from the rest by an
// L-shaped moat of 7 chunks of a third type. Small patches are absorbed in
// list order, so the corner patch joins the big one only when the moat has
// been absorbed before it.
PixelFn CornerWithMoat(int lo, int hi, int moat) {
  return [=](int64_t x, int64_t z) {
    if (x >= lo && x <= hi && z >= lo && z <= hi) return kType000;
    if (std::min(x, z) >= std::min(lo, moat) && std::max(x, z) <= std::max(hi, moat)) {
      return kType122;
    }
    return kType222;
  };
}

TEST_F(PatchBuilderTest, SmallPatchesAreAbsorbedInListOrder) {
  struct Case {
    const char* name;
    PixelFn pixelAt;
    int area;
    bool covered;
  };
  const Case kCases[] = {
      {"corner before moat: dropped", CornerWithMoat(0, 2, 3), 247, false},
      {"moat before corner: absorbed through the moat", CornerWithMoat(13, 15, 12), 256, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    patches_.Clear();
    Store(0, 0, c.pixelAt);
    Build(0, 0);
    EXPECT_EQ(Areas(), std::vector<int>{c.area});
    EXPECT_EQ(patches_.RegionFullyCovered(0, 0), c.covered);
    ExpectChunksConsistent();
  }
}

TEST_F(PatchBuilderTest, DroppedSmallPatchLeavesItsRegionRebuildable) {
  Store(0, 0, CornerWithMoat(0, 2, 3));
  Build(0, 0);
  ASSERT_EQ(Areas(), std::vector<int>{247});
  for (int x = 0; x <= 2; ++x) {
    for (int z = 0; z <= 2; ++z) EXPECT_EQ(IdAt(x, z), "none");
  }
  EXPECT_EQ(IdAt(3, 3), "patch-0001");  // The moat was absorbed.

  // The same map again: the old patch goes, a new one takes its place.
  Build(0, 0);
  EXPECT_FALSE(patches_.Get("patch-0001"));
  ASSERT_TRUE(patches_.Get("patch-0002"));
  EXPECT_EQ(Areas(), std::vector<int>{247});

  // A uniform map now covers the corner too.
  Store(0, 0, Uniform(kType222));
  Build(0, 0);
  ASSERT_EQ(patches_.Count(), 1);
  EXPECT_EQ(patches_.All()[0]->ID, "patch-0003");
  EXPECT_TRUE(patches_.RegionFullyCovered(0, 0));
}

TEST_F(PatchBuilderTest, RebuildRemovesWholePatchesAndLeavesOthersAlone) {
  // Region (0, 0) has a dropped corner; its big patch reaches one column into
  // region (1, 0), whose rest is another type.
  const PixelFn corner = CornerWithMoat(0, 2, 3);
  const PixelFn map = [&corner](int64_t x, int64_t z) {
    if (x < 16) return corner(x, z);
    return x == 16 ? kType222 : kType322;
  };
  Store(0, 0, map);
  Store(1, 0, map);
  Build(0, 0);
  ASSERT_EQ(Areas(), (std::vector<int>{247 + 16, 240}));
  ASSERT_EQ(IdAt(16, 5), "patch-0001");
  const HabitatPatchPtr untouched = patches_.Get("patch-0002");
  const std::vector<PatchEdge> oldEdges = untouched->Neighbors;
  ASSERT_EQ(oldEdges.size(), 1u);

  Build(0, 0);
  EXPECT_FALSE(patches_.Get("patch-0001"));
  // The column in region (1, 0) went with its patch and grew back.
  EXPECT_EQ(IdAt(16, 5), "patch-0003");
  EXPECT_EQ(patches_.Get("patch-0003")->Area(), 247 + 16);
  // Stored patches are neither replaced nor changed, nor linked to new ones.
  EXPECT_EQ(patches_.Get("patch-0002"), untouched);
  EXPECT_EQ(untouched->Neighbors, oldEdges);
  EXPECT_TRUE(patches_.Get("patch-0003")->Neighbors.empty());
  ExpectChunksConsistent();
}

TEST_F(PatchBuilderTest, AveragesArePlainMeansOfTheChunks) {
  // Rows z 0 and 1 are one temperate-moderate-shrub patch of 32 chunks; the
  // rest is warm. Shrub decides the type, forest alone the forest average.
  Store(0, 0, [](int64_t, int64_t z) {
    if (z == 0) return ClimatePixel{10, 0.5f, 0.1f, 0.5f};
    if (z == 1) return ClimatePixel{20, 0.6f, 0.3f, 0.5f};
    return kType322;
  });
  Build(0, 0);
  const HabitatPatchPtr patch = patches_.GetByChunk(0, 0);
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->Area(), 32);
  EXPECT_EQ(patch->HabitatType, (HabitatType{2, 2, 2}));
  // Single-precision sums: a few units in the last place from exact.
  EXPECT_NEAR(patch->AvgTemperature, 15, 1e-5);
  EXPECT_NEAR(patch->AvgRainfall, 0.55, 1e-6);
  EXPECT_NEAR(patch->AvgForest, 0.2, 1e-6);
}

TEST_F(PatchBuilderTest, ChunksAreListedInGrowthOrder) {
  // A hook of 10 chunks of another type, enclosing a pocket of 2: both are
  // absorbed by the surrounding patch, hook first, each appending its chunks
  // in the order they were grown (first in, first out; north, east, south,
  // west).
  const std::set<ChunkPos> hook = {{5, 0}, {6, 0}, {7, 0}, {7, 1}, {7, 2},
                                   {6, 2}, {5, 2}, {4, 2}, {3, 2}, {4, 1}};
  Store(0, 0, [&hook](int64_t x, int64_t z) {
    return hook.contains({static_cast<int32_t>(x), static_cast<int32_t>(z)}) ? kType223 : kType222;
  });
  Build(0, 0);
  const HabitatPatchPtr patch = patches_.Get("patch-0001");
  ASSERT_TRUE(patch);
  ASSERT_EQ(patch->Area(), 256);
  const std::vector<ChunkPos> head(patch->Chunks.begin(), patch->Chunks.begin() + 9);
  EXPECT_EQ(head, (std::vector<ChunkPos>{
                      {0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1}, {0, 2}, {3, 0}, {2, 1}, {1, 2}}));
  const std::vector<ChunkPos> tail(patch->Chunks.end() - 12, patch->Chunks.end());
  EXPECT_EQ(tail, (std::vector<ChunkPos>{{5, 0},
                                         {6, 0},
                                         {7, 0},
                                         {7, 1},
                                         {7, 2},
                                         {6, 2},
                                         {5, 2},
                                         {4, 2},
                                         {4, 1},  // North before west.
                                         {3, 2},
                                         {5, 1},  // The pocket.
                                         {6, 1}}));
}

TEST_F(PatchBuilderTest, FullyCoveredRegionIsNeverRebuilt) {
  Store(0, 0, Uniform(kType222));
  Build(0, 0);
  const HabitatPatchPtr before = patches_.Get("patch-0001");
  ASSERT_TRUE(before);

  Store(0, 0, [](int64_t x, int64_t) { return x < 8 ? kType333 : kType000; });
  Build(0, 0);
  ASSERT_EQ(patches_.Count(), 1);
  EXPECT_EQ(patches_.Get("patch-0001"), before);
  EXPECT_EQ(before->HabitatType, TypeOf(kType222));
}

TEST_F(PatchBuilderTest, IncompleteClimateMapsCountAsAbsent) {
  constexpr int kAbsent = -1;
  struct Case {
    const char* name;
    int ownPixels, eastPixels;  // Pixels of regions (0, 0) and (1, 0).
    std::vector<int> areas;
  };
  const Case kCases[] = {
      {"short neighbour", 256, 100, {256}},
      {"short region alone", 255, kAbsent, {}},
      {"empty region, full neighbour", 0, 256, {256}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    patches_.Clear();
    climate_.Clear();
    for (const auto& [regionX, pixels] : {std::pair{0, c.ownPixels}, {1, c.eastPixels}}) {
      if (pixels == kAbsent) continue;
      ClimateRegion region = MakeRegion(regionX, 0, Uniform(kType222));
      region.Climate.resize(static_cast<size_t>(pixels));
      climate_.Store(region);
    }
    Build(0, 0);
    EXPECT_EQ(Areas(), c.areas);
    for (const HabitatPatchPtr& patch : patches_.All()) {
      for (const auto& [x, z] : patch->Chunks) {
        EXPECT_EQ(x >= 16, c.ownPixels != 256) << "chunk " << x << "," << z;
      }
    }
  }
}

TEST_F(PatchBuilderTest, RegionBeyondTheChunkGridIsRejected) {
  const int kCases[] = {kMaxRegion + 1, kMinRegion - 1, std::numeric_limits<int>::max(),
                        std::numeric_limits<int>::min()};
  for (int region : kCases) {
    climate_.Store(MakeRegion(region, 0, Uniform(kType222)));
    const util::Status status = builder_.OnRegionReceived(region, 0);
    EXPECT_EQ(status.code(), util::StatusCode::kInvalidArgument) << region;
    EXPECT_EQ(builder_.OnRegionReceived(0, region).code(), util::StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(patches_.Count(), 0);
}

// A patchwork over regions -2..2: bands of types that reach across region
// borders and grow patches of several hundred chunks, small blocks that are
// absorbed, and a checkerboard in the outer corner whose single chunks are
// partly dropped, so that region (-2, -2) is rebuilt on every export.
ClimatePixel Patchwork(int64_t x, int64_t z, int round) {
  const int64_t gx = x + 32;  // 0 to 79.
  const int64_t gz = z + 32;
  if (gx < 4 && gz < 4) return (gx + gz) % 2 == 0 ? kType000 : kType333;
  if (gx % 16 == 7 && gz % 16 < 3) return kType122;
  switch ((gx / 12 + gz / 20 + round) % 3) {
    case 0:
      return kType222;
    case 1:
      return kType322;
    default:
      return kType233;
  }
}

TEST(PatchBuilderConcurrencyTest, NeighbouringBuildsNeverShareAChunk) {
  PatchStore patches;
  world::ClimateRegionStore climate;
  PatchBuilder builder(patches, climate);
  std::vector<std::pair<int, int>> regions;
  for (int x = -2; x <= 2; ++x) {
    for (int z = -2; z <= 2; ++z) regions.emplace_back(x, z);
  }
  constexpr int kRounds = 6;
  constexpr int kThreads = 4;
  std::atomic<bool> done = false;
  // Ids and chunks of stored patches may be read at any time.
  std::thread reader([&] {
    while (!done) {
      for (const HabitatPatchPtr& patch : patches.All()) {
        EXPECT_FALSE(patch->ID.empty());
        EXPECT_GE(patch->Area(), PatchBuilder::kMinPatchArea);
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    patches.Clear();
    for (const auto& [x, z] : regions) {
      climate.Store(
          MakeRegion(x, z, [round](int64_t cx, int64_t cz) { return Patchwork(cx, cz, round); }));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread walks the regions from another start, twice, so that
        // neighbouring regions are built and rebuilt at the same time.
        for (size_t i = 0; i < 2 * regions.size(); ++i) {
          const auto& [x, z] = regions[(i + t * regions.size() / kThreads) % regions.size()];
          EXPECT_TRUE(builder.OnRegionReceived(x, z).ok());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  done = true;
  reader.join();

  std::map<ChunkPos, std::string> owner;
  for (const HabitatPatchPtr& patch : patches.All()) {
    for (const ChunkPos& chunk : patch->Chunks) {
      const auto [it, fresh] = owner.emplace(chunk, patch->ID);
      EXPECT_TRUE(fresh) << chunk.first << "," << chunk.second << " in " << it->second << " and "
                         << patch->ID;
      const HabitatPatchPtr indexed = patches.GetByChunk(chunk.first, chunk.second);
      ASSERT_TRUE(indexed);
      EXPECT_EQ(indexed->ID, patch->ID);
    }
  }
  // No index entry points at a patch that does not list the chunk.
  for (int32_t x = -48; x < 64; ++x) {
    for (int32_t z = -48; z < 64; ++z) {
      const HabitatPatchPtr indexed = patches.GetByChunk(x, z);
      EXPECT_EQ(indexed != nullptr, owner.contains({x, z})) << x << "," << z;
    }
  }
  EXPECT_GT(owner.size(), 2000u);
}

}  // namespace
}  // namespace fernmarch::simulation
