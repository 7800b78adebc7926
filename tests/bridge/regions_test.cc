/*
 * Drives the bridge's climate export and its patch, entity and population queries, checking the
 * responses, the stores behind them and the log. An export goes from request bytes to a stored
 * climate region and on to habitat patches, so the export tests read both stores afterwards. Most
 * query tests fill the stores directly instead, which keeps their expected answers independent of
 * how patches are grown. Positions come in several units: blocks, chunks of 32 blocks, climate
 * regions of 16 by 16 chunks and simulation regions of 8 by 8 chunks. The last test runs exports,
 * heartbeats and queries together and then checks that the patch store is consistent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/fernmarch_service.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "testing/test_bridge.h"
#include "world/climate_region.h"
#include "world/climate_region_store.h"

namespace {

using fernmarch::simulation::ChunkPos;
using fernmarch::simulation::HabitatPatch;
using fernmarch::simulation::HabitatType;
using fernmarch::simulation::PatchEdge;
using fernmarch::store::EcoEntity;
using fernmarch::testing::TestBridge;
using fernmarch::world::ClimatePixel;
using fernmarch::world::ClimateRegion;
namespace v1 = ::fernmarch::v1;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Box bounds that have no integer value; the QueryPatches cases use them to fix how such input is
// mapped to chunks.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// byte / 255 as the decoding computes it, in single precision.
float unit(int byte) { return static_cast<float>(byte) / 255.0f; }

// Each test gets a bridge of its own, so stores start empty and patch IDs start again from the
// first one.
class RegionsTest : public ::testing::Test {
 protected:
  // Checks the call status only. An export can return an OK status and still report failure in its
  // `success` field, which is left to the caller.
  v1::ExportRegionDataResponse exportRegion(const v1::ExportRegionDataRequest& request) {
    v1::ExportRegionDataResponse response;
    EXPECT_TRUE(bridge_.ExportRegionData(request, &response).ok());
    return response;
  }

  // Stores a patch of `chunks` and returns its ID.
  std::string addPatch(std::vector<ChunkPos> chunks, std::map<std::string, double> populations = {},
                       std::map<std::string, double> capacities = {}) {
    // Goes around the export and its patch building, so the patch has exactly the chunks and
    // numbers given here.
    HabitatPatch patch;
    patch.Chunks = std::move(chunks);
    patch.Populations = std::move(populations);
    patch.CarryingCaps = std::move(capacities);
    auto added = bridge_.components().patchStore().Add(std::move(patch));
    EXPECT_TRUE(added.ok());
    // The store assigns the ID, as none is set above. After a failed Add there is no value to
    // read, so an empty ID is returned along with the recorded failure.
    return added.ok() ? added.value()->ID : "";
  }

  // Takes block coordinates, not chunk coordinates, and returns the IDs in the order of the
  // answer.
  std::vector<std::string> queryPatchIDs(double minX, double minZ, double maxX, double maxZ) {
    v1::QueryPatchesRequest request;
    request.set_min_x(minX);
    request.set_min_z(minZ);
    request.set_max_x(maxX);
    request.set_max_z(maxZ);
    v1::QueryPatchesResponse response;
    EXPECT_TRUE(bridge_.QueryPatches(request, &response).ok());
    std::vector<std::string> ids;
    for (const v1::PatchInfo& info : response.patches()) ids.push_back(info.id());
    return ids;
  }

  TestBridge bridge_;
};

// ---- Decoding of the climate maps -----------------------------------------

// Maps whose bytes differ per pixel, so a misplaced index shows: climate
// bytes (i, 255 - i, 7), forest byte i, shrub byte 255 - i.
v1::ExportRegionDataRequest patternedExport(size_t climateBytes, size_t forestBytes,
                                            size_t shrubBytes) {
  v1::ExportRegionDataRequest request;
  request.set_region_x(3);
  request.set_region_z(-2);
  std::string climate, forest, shrub;
  for (size_t i = 0; i < climateBytes; ++i) {
    // Three climate bytes make one pixel. The remainder keeps values in byte range for maps longer
    // than 768 bytes: byte 768 would be pixel 256 and starts again at 0.
    const size_t pixel = (i / 3) % 256;
    // Pixel 200 gets the bytes (200, 55, 7). Where char is signed, 200 is stored as -56, so the
    // decoder has to read the bytes as unsigned to pass.
    const char bytes[3] = {static_cast<char>(pixel), static_cast<char>(255 - pixel), 7};
    climate.push_back(bytes[i % 3]);
  }
  for (size_t i = 0; i < forestBytes; ++i) forest.push_back(static_cast<char>(i % 256));
  for (size_t i = 0; i < shrubBytes; ++i) shrub.push_back(static_cast<char>(255 - i % 256));
  request.set_climate_map(climate);
  request.set_forest_map(forest);
  request.set_shrub_map(shrub);
  return request;
}

// A full climate map is 256 pixels of 3 bytes, 768 in total; the forest and shrub maps have one
// byte per pixel. Each map is judged alone, and one that is a byte short is ignored as a whole
// instead of being decoded partway.
TEST_F(RegionsTest, DecodesEachMapOnlyFromItsMinimumLength) {
  struct Case {
    const char* name;
    size_t climateBytes, forestBytes, shrubBytes;
    bool climateApplied, forestApplied, shrubApplied;
  };
  const Case kCases[] = {
      {"all full", 768, 256, 256, true, true, true},
      {"climate one byte short", 767, 256, 256, false, true, true},
      {"forest one byte short", 768, 255, 256, true, false, true},
      {"shrub one byte short", 768, 256, 255, true, true, false},
      {"longer maps use their first bytes", 1000, 300, 257, true, true, true},
      {"nothing sent", 0, 0, 0, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // All cases export the same region on the same bridge, so a value left over from the case
    // before would show up in a field that should be 0.
    exportRegion(patternedExport(c.climateBytes, c.forestBytes, c.shrubBytes));
    const auto stored = bridge_.components().climateStore().Get(3, -2);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->RegionX, 3);
    EXPECT_EQ(stored->RegionZ, -2);
    // The region has its 256 pixels even when no map was sent. The check is fatal because the loop
    // below indexes them.
    ASSERT_EQ(stored->Climate.size(), 256u);
    EXPECT_FALSE(stored->AnimalDensity.has_value());
    for (int i = 0; i < 256; ++i) {
      SCOPED_TRACE(i);
      const ClimatePixel& pixel = stored->Climate[i];
      // Maps byte 0 to -20 and byte 255 to 40; byte 51 is 0.2 of the range and gives about -8. The
      // comparison is exact, so the decoder has to do the same steps in single precision.
      EXPECT_EQ(pixel.Temperature, c.climateApplied ? unit(i) * 60.0f - 20.0f : 0.0f);
      EXPECT_EQ(pixel.Rainfall, c.climateApplied ? unit(255 - i) : 0.0f);
      EXPECT_EQ(pixel.ForestDensity, c.forestApplied ? unit(i) : 0.0f);
      EXPECT_EQ(pixel.ShrubDensity, c.shrubApplied ? unit(255 - i) : 0.0f);
    }
  }
}

TEST_F(RegionsTest, DecodingReachesTheEndsOfEachRangeInPixelOrder) {
  exportRegion(patternedExport(768, 256, 256));
  const auto stored = bridge_.components().climateStore().Get(3, -2);
  ASSERT_NE(stored, nullptr);
  // Pixel 0 has the bytes (0, 255), pixel 255 (255, 0); pixel 17 is chunk
  // offset (1, 1).
  EXPECT_EQ(stored->PixelAt(0, 0)->Temperature, -20.0f);
  EXPECT_EQ(stored->PixelAt(0, 0)->Rainfall, 1.0f);
  EXPECT_EQ(stored->PixelAt(15, 15)->Temperature, 40.0f);
  EXPECT_EQ(stored->PixelAt(15, 15)->Rainfall, 0.0f);
  EXPECT_EQ(stored->PixelAt(1, 1)->ForestDensity, unit(17));
  // Tells the two axes apart, which the symmetric offsets above cannot: (15, 0) is pixel 15, while
  // swapped axes would read pixel 240.
  EXPECT_EQ(stored->PixelAt(15, 0)->ForestDensity, unit(15));
}

TEST_F(RegionsTest, KeepsAnimalDensityMapsUnchangedAndReplacesTheRegion) {
  // The density strings are built with an explicit length because their first byte is zero, which
  // would otherwise end the literal at once. The wolf entry has no bytes and must still be kept
  // under its key.
  v1::ExportRegionDataRequest request = TestBridge::MakeRegionExport(0, 0, 128, 128, 200, 0);
  (*request.mutable_animal_density_maps())["game:deer"] = std::string("\x00\xff\x10", 3);
  (*request.mutable_animal_density_maps())["game:wolf"] = "";
  exportRegion(request);

  auto stored = bridge_.components().climateStore().Get(0, 0);
  ASSERT_NE(stored, nullptr);
  ASSERT_TRUE(stored->AnimalDensity.has_value());
  EXPECT_THAT(*stored->AnimalDensity, ElementsAre(Pair("game:deer", std::string("\x00\xff\x10", 3)),
                                                  Pair("game:wolf", "")));

  // A second export of the same region replaces the record as a whole.
  exportRegion(TestBridge::MakeRegionExport(0, 0, 0, 0, 0, 0));
  stored = bridge_.components().climateStore().Get(0, 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->AnimalDensity.has_value());
  EXPECT_EQ(stored->Climate[0].Temperature, -20.0f);
  // Still one record: the second export took the place of the first and was not added beside it.
  EXPECT_EQ(bridge_.components().climateStore().Count(), 1);
}

// ---- Export: the build and the covered-chunk count ------------------------

// A climate region whose chunks alternate between barren and forest, so every
// grown patch is a single chunk.
v1::ExportRegionDataRequest checkerboardExport(int32_t regionX, int32_t regionZ) {
  v1::ExportRegionDataRequest request =
      TestBridge::MakeRegionExport(regionX, regionZ, 128, 128, 0, 0);
  // Has to be the full 256 bytes, since a shorter forest map would be ignored and the pattern
  // lost.
  std::string forest(256, '\0');
  for (int i = 0; i < 256; ++i) {
    // Column plus row decides the type: pixel 0 is barren, pixels 1 and 16 are forest, pixel 17 is
    // barren again. Chunks that share a side therefore differ, and equal types meet only at
    // corners.
    if ((i % 16 + i / 16) % 2 == 1) forest[i] = static_cast<char>(255);
  }
  request.set_forest_map(forest);
  return request;
}

TEST_F(RegionsTest, UniformRegionCoversAllItsChunks) {
  const v1::ExportRegionDataResponse response =
      exportRegion(TestBridge::MakeRegionExport(-1, 2, 128, 128, 200, 0));
  EXPECT_TRUE(response.success());
  // Despite the field's name this is the number of covered chunks, 16 by 16, and not the single
  // patch found below.
  EXPECT_EQ(response.patches_affected(), 256);
  EXPECT_TRUE(
      bridge_.logs().Contains("ExportRegionData(-1,2): stored climate, 256 patches affected"));
  // One patch over chunks x -16..-1, z 32..47.
  const auto patches = bridge_.components().patchStore().All();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]->Area(), 256);
  // Opposite corners of the region: -1 * 16 = -16 and 2 * 16 = 32 are its lowest chunk
  // coordinates, and adding 15 gives the highest.
  EXPECT_NE(bridge_.components().patchStore().GetByChunk(-16, 32), nullptr);
  EXPECT_NE(bridge_.components().patchStore().GetByChunk(-1, 47), nullptr);
}

TEST_F(RegionsTest, RegionWithoutPatchesCoversNothing) {
  // Every grown patch is one chunk and has no neighbour to join: all dropped.
  const v1::ExportRegionDataResponse response = exportRegion(checkerboardExport(0, 0));
  // Ending up with no patch is a valid outcome and not a failed export.
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.patches_affected(), 0);
  EXPECT_EQ(bridge_.components().patchStore().Count(), 0);
  EXPECT_TRUE(bridge_.logs().Contains("ExportRegionData(0,0): stored climate, 0 patches affected"));
}

TEST_F(RegionsTest, CountsCoveredChunksNotPatches) {
  // Leaves the climate stored but no patch, so the chunks of region (0, 0) are still uncovered
  // when it is exported again below.
  exportRegion(checkerboardExport(0, 0));
  // Shrubland: a type of its own, so no checkerboard chunk grows into it.
  exportRegion(TestBridge::MakeRegionExport(1, 0, 128, 128, 128, 0));
  // Region (0, 0) again: the patch grown over region (1, 0) absorbs only the
  // single-chunk patches of column x = 15 that touch it, so one patch covers
  // 16 chunks of region (0, 0).
  const v1::ExportRegionDataResponse response = exportRegion(checkerboardExport(0, 0));
  EXPECT_TRUE(response.success());
  // The patch now has 256 + 16 = 272 chunks, but only those inside the exported region count.
  // Counting patches would give 1, and counting the whole patch would give 272.
  EXPECT_EQ(response.patches_affected(), 16);
  EXPECT_EQ(bridge_.components().patchStore().Count(), 1);
  EXPECT_TRUE(
      bridge_.logs().Contains("ExportRegionData(0,0): stored climate, 16 patches affected"));
}

// Chunks that already belong to a patch are not built again, even when the new climate would give
// another habitat type. The patch keeps its ID, so references to it stay valid.
TEST_F(RegionsTest, FullyCoveredRegionKeepsItsPatchesAndStillCounts) {
  exportRegion(TestBridge::MakeRegionExport(0, 0, 128, 128, 200, 0));
  const std::string id = bridge_.components().patchStore().GetByChunk(0, 0)->ID;
  const v1::ExportRegionDataResponse response =
      exportRegion(TestBridge::MakeRegionExport(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.patches_affected(), 256);
  EXPECT_EQ(bridge_.components().patchStore().GetByChunk(0, 0)->ID, id);
  // The new climate is stored even though no patch changed.
  EXPECT_EQ(bridge_.components().climateStore().Get(0, 0)->Climate[0].Temperature, -20.0f);
}

// Multiplying such a region number by 16 leaves the int32 range, so the region has no chunk
// coordinates to build patches on. Its climate can still be stored, because that is keyed by the
// region numbers themselves.
TEST_F(RegionsTest, RegionOffTheChunkGridStoresClimateButReportsFailure) {
  struct Case {
    int32_t regionX, regionZ;
  };
  const Case kCases[] = {
      {std::numeric_limits<int32_t>::max(), 0},
      {0, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.regionX << "," << c.regionZ);
    const v1::ExportRegionDataResponse response =
        exportRegion(TestBridge::MakeRegionExport(c.regionX, c.regionZ, 128, 128, 200, 0));
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.patches_affected(), 0);
    EXPECT_NE(bridge_.components().climateStore().Get(c.regionX, c.regionZ), nullptr);
  }
  // One warning for each of the two cases.
  EXPECT_EQ(bridge_.logs().CountContaining("Warning: ExportRegionData("), 2);
  EXPECT_EQ(bridge_.components().patchStore().Count(), 0);
}

// ---- QueryPatches ----------------------------------------------------------

TEST_F(RegionsTest, QueryPatchesOnEmptyStoreAnswersNothing) {
  EXPECT_TRUE(queryPatchIDs(-1e9, -1e9, 1e9, 1e9).empty());
}

// An answer stays readable by a client with the default 4 MiB limit: patches
// that would pass 3 MiB are left out and the answer says more exist.
TEST_F(RegionsTest, QueryPatchesAnswerIsCutBelowTheDefaultClientLimit) {
  // 40 patches of 1,000 species each, about 60 KB each: 2.4 MB fit.
  std::map<std::string, double> species;
  // Starting at 100000 gives each name six digits and so the same length, which keeps the patches
  // about equal in size. The same map serves as populations and capacities.
  for (int i = 0; i < 1000; ++i) species["testmod:species-" + std::to_string(100000 + i)] = i;
  // Each patch gets a chunk of its own in row 0, so no two of them claim the same chunk.
  for (int i = 0; i < 40; ++i) addPatch({{i, 0}}, species, species);
  v1::QueryPatchesRequest request;
  request.set_min_x(-1e9);
  request.set_min_z(-1e9);
  request.set_max_x(1e9);
  request.set_max_z(1e9);
  v1::QueryPatchesResponse all;
  ASSERT_TRUE(bridge_.QueryPatches(request, &all).ok());
  EXPECT_EQ(all.patches_size(), 40);
  EXPECT_FALSE(all.truncated());

  // Twice as many no longer fit: cut, flagged, and within the limit.
  for (int i = 40; i < 80; ++i) addPatch({{i, 0}}, species, species);
  v1::QueryPatchesResponse cut;
  ASSERT_TRUE(bridge_.QueryPatches(request, &cut).ok());
  EXPECT_TRUE(cut.truncated());
  // The first 40 are known to fit, so a cut at or below 40 would be too early; 80 would mean that
  // nothing was cut.
  EXPECT_GT(cut.patches_size(), 40);
  EXPECT_LT(cut.patches_size(), 80);
  // Measures the whole message, including the parts around the patches, because that is what the
  // client's limit applies to.
  EXPECT_LE(cut.ByteSizeLong(), fernmarch::bridge::FernmarchService::kMaxQueryPatchesBytes);
  EXPECT_TRUE(bridge_.logs().Contains("QueryPatches: answer cut at " +
                                      std::to_string(cut.patches_size()) + " patches"));
}

// The rounding is toward zero and not downward, which matters for negative blocks: -63.9 becomes
// -63, and -63 / 32 becomes -1, while -64 gives -2. Blocks -31 to 31 all land in chunk 0, so a box
// from -20 to -10 finds the patch in column 0 and not the one in column -1. Floor division would
// change these answers.
TEST_F(RegionsTest, QueryPatchesTruncatesTheBoxTowardZero) {
  // One single-chunk patch in each chunk column -2 to 1 of row 0, and one in
  // chunk (0, -1).
  const std::string m2 = addPatch({{-2, 0}});
  const std::string m1 = addPatch({{-1, 0}});
  const std::string c0 = addPatch({{0, 0}});
  const std::string c1 = addPatch({{1, 0}});
  const std::string above = addPatch({{0, -1}});

  // The inverted case becomes columns 1 to -1, a range that holds nothing. Huge bounds need
  // clamping before the conversion, because casting a double outside the integer's range is
  // undefined in C++.
  struct Case {
    double minX, minZ, maxX, maxZ;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      // Each bound is truncated toward zero, then divided by 32 toward zero:
      // block -10 maps to chunk column 0, block -40 to column -1.
      {-10, 0, 10, 0, {c0}},
      {-40, 0, 10, 0, {m1, c0}},
      {-64, 0, -64, 0, {m2}},
      {-63.9, 0, -63.9, 0, {m1}},
      {0, 0, 31.9, 0, {c0}},
      {0, 0, 32, 0, {c0, c1}},
      {-32, 0, -0.5, 0, {m1, c0}},
      {-32.01, 0, -32.01, 0, {m1}},
      {-20, 0, -10, 0, {c0}},
      {0, -0.5, 0, -0.5, {c0}},
      {0, -32, 0, 0, {c0, above}},
      // Inverted box.
      {40, 0, -40, 0, {}},
      // Bounds beyond the int32 range saturate.
      {-kInf, -kInf, kInf, kInf, {m2, m1, c0, c1, above}},
      {-1e300, -1e300, 1e300, 1e300, {m2, m1, c0, c1, above}},
      // NaN maps to chunk 0.
      {kNaN, kNaN, kNaN, kNaN, {c0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "[" << c.minX << ", " << c.maxX << "] x [" << c.minZ << ", " << c.maxZ << "]");
    EXPECT_THAT(queryPatchIDs(c.minX, c.minZ, c.maxX, c.maxZ), UnorderedElementsAreArray(c.want));
  }
}

TEST_F(RegionsTest, QueryPatchesIncludesPatchesWithAnyChunkInTheBox) {
  // Chunks far outside the box do not keep a patch out.
  const std::string wide = addPatch({{-100, 0}, {5, 5}, {100, 0}});
  // Chunk (6, 6) starts at block 192, just past the box below.
  addPatch({{6, 6}});
  // The box runs from block 160 to 191, and both ends divide to chunk 5, so it covers exactly
  // chunk (5, 5).
  EXPECT_THAT(queryPatchIDs(5 * 32, 5 * 32, 5 * 32 + 31, 5 * 32 + 31), ElementsAre(wide));
}

TEST_F(RegionsTest, QueryPatchesCopiesEveryFieldOfAnAnsweredPatch) {
  HabitatPatch patch;
  patch.HabitatType = HabitatType{.TempBand = 2, .RainBand = 2, .VegBand = 3};
  patch.Chunks = {{0, 0}, {1, 0}, {0, 1}};
  patch.Populations = {{"deer", 12.5}, {"wolf", 3}};
  patch.CarryingCaps = {{"deer", 40}};
  // Listed with the higher ID first, so the checks below also show that neighbors keep their
  // stored order. Neither ID exists in the store; the edges are copied as they are.
  patch.Neighbors = {PatchEdge{"patch-0009", 16, 1.0}, PatchEdge{"patch-0003", 2, 0.4}};
  patch.ExploredFraction = 0.25;
  ASSERT_TRUE(bridge_.components().patchStore().Add(patch).ok());

  v1::QueryPatchesRequest request;
  // The other bounds stay 0 and 1 / 32 is 0, so the box is chunk (0, 0) alone. The answer must
  // still count all 3 chunks of the patch.
  request.set_max_x(1);
  v1::QueryPatchesResponse response;
  ASSERT_TRUE(bridge_.QueryPatches(request, &response).ok());
  ASSERT_EQ(response.patches_size(), 1);
  const v1::PatchInfo& info = response.patches(0);
  // The store numbers patches itself, and this is the first one added to a new bridge.
  EXPECT_EQ(info.id(), "patch-0001");
  EXPECT_EQ(info.habitat_type(), "temperate-moderate-forest");
  EXPECT_EQ(info.chunk_count(), 3);
  EXPECT_THAT(info.populations(), UnorderedElementsAre(Pair("deer", 12.5), Pair("wolf", 3.0)));
  // Wolf has a population but no capacity, so the two maps must be copied separately and not
  // matched up by species.
  EXPECT_THAT(info.carrying_caps(), UnorderedElementsAre(Pair("deer", 40.0)));
  ASSERT_EQ(info.neighbors_size(), 2);
  EXPECT_EQ(info.neighbors(0).patch_id(), "patch-0009");
  EXPECT_EQ(info.neighbors(0).border_length(), 16);
  EXPECT_EQ(info.neighbors(0).permeability(), 1.0);
  EXPECT_EQ(info.neighbors(1).patch_id(), "patch-0003");
  EXPECT_EQ(info.neighbors(1).border_length(), 2);
  EXPECT_EQ(info.neighbors(1).permeability(), 0.4);
  EXPECT_EQ(info.explored_fraction(), 0.25);
}

// ---- QueryEntities ---------------------------------------------------------

EcoEntity makeEntity(const std::string& uuid, const std::string& species, const std::string& owner,
                     double x, double z) {
  EcoEntity entity;
  entity.UUID = uuid;
  entity.SpeciesID = species;
  entity.OwnerModID = owner;
  entity.X = x;
  entity.Y = 64;
  entity.Z = z;
  // Every test entity has this tag and none has "tame", so a query that did apply the required tag
  // "tame" would come back empty.
  entity.Tags = std::vector<std::string>{"wild"};
  return entity;
}

class QueryEntitiesTest : public RegionsTest {
 protected:
  // The positions probe the box from -10 to 10: "edge" lies exactly on two bounds and "outside"
  // half a block past one. "far" spells its species with a capital letter to show that matching
  // respects case.
  void SetUp() override {
    auto& entities = bridge_.components().entityStore();
    entities.Add(makeEntity("origin", "deer", "modA", 0, 0));
    entities.Add(makeEntity("edge", "deer", "modA", 10, -10));
    entities.Add(makeEntity("outside", "deer", "modB", 10.5, 0));
    entities.Add(makeEntity("wolf", "wolf", "modA", -3, 4));
    entities.Add(makeEntity("far", "Deer", "modB", -5000, 9000));
  }

  // Returns only the UUIDs, in the order of the answer; callers compare them without regard to
  // order.
  std::vector<std::string> query(const v1::QueryEntitiesRequest& request) {
    v1::QueryEntitiesResponse response;
    EXPECT_TRUE(bridge_.QueryEntities(request, &response).ok());
    std::vector<std::string> uuids;
    for (const v1::EcoEntityData& entity : response.entities()) uuids.push_back(entity.uuid());
    return uuids;
  }
};

TEST_F(QueryEntitiesTest, FiltersByBoxSpeciesAndOwner) {
  struct Case {
    const char* name;
    double minX, minZ, maxX, maxZ;
    const char* species;
    const char* owner;
    std::vector<std::string> want;
  };
  // Filters combine, so an entity has to pass each one that is set. Four zero bounds cannot be
  // told from unset ones and mean no box. With max x at 20 the box is x 0 to 20 and z exactly 0,
  // which keeps "origin" and "outside" but drops "edge" at z -10 and "wolf" at x -3.
  const Case kCases[] = {
      {"all bounds 0 is no box", 0, 0, 0, 0, "", "", {"origin", "edge", "outside", "wolf", "far"}},
      {"bounds inclusive", -10, -10, 10, 10, "", "", {"origin", "edge", "wolf"}},
      {"one non-zero bound makes a box", 0, 0, 20, 0, "", "", {"origin", "outside"}},
      {"species exact and case-sensitive", 0, 0, 0, 0, "deer", "", {"origin", "edge", "outside"}},
      {"owner", 0, 0, 0, 0, "", "modB", {"outside", "far"}},
      {"all filters", -10, -10, 10, 10, "deer", "modA", {"origin", "edge"}},
      {"unknown species", 0, 0, 0, 0, "bear", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::QueryEntitiesRequest request;
    request.set_min_x(c.minX);
    request.set_min_z(c.minZ);
    request.set_max_x(c.maxX);
    request.set_max_z(c.maxZ);
    request.set_species_id(c.species);
    request.set_owner_mod_id(c.owner);
    // Not consulted.
    request.add_required_tags("tame");
    EXPECT_THAT(query(request), UnorderedElementsAreArray(c.want));
  }
}

TEST_F(QueryEntitiesTest, MaxResultsStopsAtThatManyMatches) {
  struct Case {
    int32_t maxResults;
    size_t want;
  };
  // Zero and negative values mean no limit. Three entities match "deer" exactly, so a limit of 10
  // also gives 3.
  const Case kCases[] = {{0, 3}, {-1, 3}, {1, 1}, {2, 2}, {3, 3}, {10, 3}};
  const std::vector<std::string> deer = {"origin", "edge", "outside"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.maxResults);
    v1::QueryEntitiesRequest request;
    request.set_species_id("deer");
    request.set_max_results(c.maxResults);
    const std::vector<std::string> got = query(request);
    EXPECT_EQ(got.size(), c.want);
    // Which of the matches are returned is left open, so the test asks for a subset of the right
    // size and, below, for no repeats.
    EXPECT_THAT(got, IsSubsetOf(deer));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
  }
}

TEST_F(QueryEntitiesTest, AnswersTheEntitysProtocolView) {
  // The box is a single point. It still matches because bounds are inclusive, and its non-zero
  // values keep it from being read as no box.
  v1::QueryEntitiesRequest request;
  request.set_min_x(-3);
  request.set_max_x(-3);
  request.set_min_z(4);
  request.set_max_z(4);
  v1::QueryEntitiesResponse response;
  ASSERT_TRUE(bridge_.QueryEntities(request, &response).ok());
  ASSERT_EQ(response.entities_size(), 1);
  const v1::EcoEntityData& wolf = response.entities(0);
  EXPECT_EQ(wolf.uuid(), "wolf");
  EXPECT_EQ(wolf.species_id(), "wolf");
  EXPECT_EQ(wolf.owner_mod_id(), "modA");
  EXPECT_EQ(wolf.x(), -3);
  EXPECT_EQ(wolf.y(), 64);
  EXPECT_EQ(wolf.z(), 4);
  EXPECT_THAT(wolf.tags(), ElementsAre("wild"));
}

// An answer stays readable by a client with the default 4 MiB limit: matches
// that would pass 3 MiB are left out and the answer says more exist.
TEST_F(QueryEntitiesTest, AnswerIsCutBelowTheDefaultClientLimit) {
  // These entities join the five from SetUp; their own species keeps the two groups apart in the
  // queries.
  auto& entities = bridge_.components().entityStore();
  const auto addBulky = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // The index goes into the UUID, so the two calls below add 80 different entities.
      EcoEntity entity = makeEntity("bulky-" + std::to_string(i), "moose", "modC", i, 0);
      entity.AddonData = std::string(60000, 'x');
      entities.Add(entity);
    }
  };
  v1::QueryEntitiesRequest request;
  request.set_species_id("moose");
  // 40 of about 60 KB fit.
  addBulky(0, 40);
  v1::QueryEntitiesResponse all;
  ASSERT_TRUE(bridge_.QueryEntities(request, &all).ok());
  EXPECT_EQ(all.entities_size(), 40);
  EXPECT_FALSE(all.truncated());

  // Twice as many no longer do: cut, flagged, and within the limit; a
  // max_results below the cut is not a cut.
  addBulky(40, 80);
  // At 60,000 bytes of addon data each, 80 entities need 4.8 million bytes. 3 MiB is 3,145,728
  // bytes and holds at most 52 of them, so the cut falls between the two bounds checked below.
  v1::QueryEntitiesResponse cut;
  ASSERT_TRUE(bridge_.QueryEntities(request, &cut).ok());
  EXPECT_TRUE(cut.truncated());
  EXPECT_GT(cut.entities_size(), 40);
  EXPECT_LT(cut.entities_size(), 80);
  EXPECT_LE(cut.ByteSizeLong(), fernmarch::bridge::FernmarchService::kMaxQueryEntitiesBytes);
  EXPECT_TRUE(bridge_.logs().Contains("QueryEntities: answer cut at " +
                                      std::to_string(cut.entities_size()) + " entities"));
  // 80 entities match, yet the flag must stay false: it reports a cut made for size, not one the
  // client asked for.
  request.set_max_results(30);
  v1::QueryEntitiesResponse limited;
  ASSERT_TRUE(bridge_.QueryEntities(request, &limited).ok());
  EXPECT_EQ(limited.entities_size(), 30);
  EXPECT_FALSE(limited.truncated());
}

// ---- QueryPopulation -------------------------------------------------------

std::map<std::string, double> toMap(const google::protobuf::Map<std::string, double>& map) {
  // A protobuf Map has no fixed iteration order. Copying it into an ordered map lets the test
  // compare whole maps with one check.
  return {map.begin(), map.end()};
}

TEST_F(RegionsTest, QueryPopulationSumsPatchesTouchingTheRegionOnce) {
  // Simulation region (-1, 0) holds chunks x -8..-1, z 0..7.
  // Three chunks in the region: counted once.
  addPatch({{-1, 0}, {-2, 0}, {-8, 7}, {0, 0}}, {{"deer", 10}, {"wolf", 2}}, {{"deer", 50}});
  addPatch({{-9, 3}, {-8, 3}}, {{"deer", 5.5}}, {{"deer", 20}, {"wolf", 4}});
  // Next to the region on every side, never inside.
  addPatch({{-9, 0}, {0, 7}, {-1, -1}, {-1, 8}}, {{"deer", 1000}, {"bear", 1}}, {{"deer", 1000}});

  // The corners of the chunk grid.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // Region 268435455, which is kMax / 8, holds the last eight chunk columns, ending at kMax;
  // region kMin / 8 starts exactly at kMin. These are the outermost regions that still lie on the
  // grid.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  addPatch({{kMin, kMax}, {kMax, kMin}}, {{"fox", 1}}, {});

  struct Case {
    int32_t regionX, regionZ;
    std::map<std::string, double> populations, capacities;
  };
  // A patch counts with its full numbers however few of its chunks lie inside. Region (-1, 0)
  // touches the first two patches: deer 10 + 5.5 = 15.5, capacity 50 + 20 = 70. Region (0, 0)
  // touches the first and third: 10 + 1000 = 1010. Wolf capacity is reported where the second
  // patch counts, even though that patch has no wolves.
  const Case kCases[] = {
      {-1, 0, {{"deer", 15.5}, {"wolf", 2}}, {{"deer", 70}, {"wolf", 4}}},
      {0, 0, {{"deer", 1010}, {"wolf", 2}, {"bear", 1}}, {{"deer", 1050}}},
      {-2, 0, {{"deer", 1005.5}, {"bear", 1}}, {{"deer", 1020}, {"wolf", 4}}},
      {5, 5, {}, {}},
      {kMin / 8, kMax / 8, {{"fox", 1}}, {}},
      {kMax / 8, kMin / 8, {{"fox", 1}}, {}},
      {kMin, kMax, {}, {}},
      {kMax, kMax, {}, {}},
  };
  // Regions at kMin and kMax themselves lie off the chunk grid and must come back empty. A 32-bit
  // product would wrap: kMax * 8 becomes -8, and region (kMax, kMax) would then wrongly pick up
  // the patch at chunk (-1, -1).
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.regionX << "," << c.regionZ);
    v1::QueryPopulationRequest request;
    request.set_region_x(c.regionX);
    request.set_region_z(c.regionZ);
    v1::QueryPopulationResponse response;
    ASSERT_TRUE(bridge_.QueryPopulation(request, &response).ok());
    EXPECT_EQ(toMap(response.populations()), c.populations);
    EXPECT_EQ(toMap(response.carrying_capacities()), c.capacities);
    EXPECT_EQ(response.food_score(), 0);
    EXPECT_EQ(response.season(), "");
  }
}

// ---- Concurrency -----------------------------------------------------------

// Exports of neighbouring regions, heartbeats that tick the patches, and
// queries, all at once, through the server's own threads.
TEST(RegionsConcurrencyTest, ExportsTicksAndQueriesKeepPatchesConsistent) {
  TestBridge bridge;
  v1::HandshakeResponse handshake;
  // Finished before any thread starts, so the handshake itself is not part of the race.
  ASSERT_TRUE(bridge.Handshake(TestBridge::MakeHandshake("world-1", "deer"), &handshake).ok());

  // Keeps the heartbeat and query loops running until the exporters are done. Each loop also makes
  // at least 20 rounds, so it does real work even if the exports finish early.
  std::atomic<bool> exportsDone{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&bridge, t] {
      // The threads take columns -1 and 0, 0 and 1, and 1 and -1. Each column is thus exported by
      // two different threads, giving 18 exports over 9 regions, some of them for the same region
      // at the same time.
      for (int round = 0; round < 2; ++round) {
        // Forest or barren by column, so neighbouring regions differ.
        const int x = (t + round) % 3 - 1;
        for (int z = -1; z <= 1; ++z) {
          const v1::ExportRegionDataRequest request =
              TestBridge::MakeRegionExport(x, z, 128, 128, x == 0 ? 0 : 200, 0);
          v1::ExportRegionDataResponse response;
          EXPECT_TRUE(bridge.ExportRegionData(request, &response).ok());
          EXPECT_TRUE(response.success());
        }
      }
    });
  }
  threads.emplace_back([&bridge, &exportsDone] {
    // Grows with each heartbeat, so world time never stands still or runs backwards.
    double worldTime = 100;
    for (int i = 0; i < 20 || !exportsDone.load(); ++i) {
      worldTime += 24;
      v1::HeartbeatResponse response;
      EXPECT_TRUE(bridge.Heartbeat(TestBridge::MakeHeartbeat(worldTime), &response).ok());
    }
  });
  threads.emplace_back([&bridge, &exportsDone] {
    for (int i = 0; i < 20 || !exportsDone.load(); ++i) {
      // 600 / 32 truncates to 18, so the box covers chunks -18 to 18 on both axes and overlaps all
      // nine exported regions.
      v1::QueryPatchesRequest patches;
      patches.set_min_x(-600);
      patches.set_min_z(-600);
      patches.set_max_x(600);
      patches.set_max_z(600);
      v1::QueryPatchesResponse patchesResponse;
      EXPECT_TRUE(bridge.QueryPatches(patches, &patchesResponse).ok());
      // Left at its defaults, which asks for simulation region (0, 0), chunks 0 to 7, inside the
      // exported area.
      const v1::QueryPopulationRequest population;
      v1::QueryPopulationResponse populationResponse;
      EXPECT_TRUE(bridge.QueryPopulation(population, &populationResponse).ok());
    }
  });
  // The order matters: the exporters sit at indexes 0 to 2 and are joined first, then the flag is
  // set, then the rest are joined. Joining the loops before setting the flag would wait forever.
  for (int t = 0; t < 3; ++t) threads[t].join();
  exportsDone.store(true);
  for (size_t t = 3; t < threads.size(); ++t) threads[t].join();

  const auto& store = bridge.components().patchStore();
  // Collects the chunks of all patches. Inserting one a second time fails, which reveals a chunk
  // owned by two patches.
  std::set<ChunkPos> seen;
  for (const auto& patch : store.All()) {
    for (const ChunkPos& chunk : patch->Chunks) {
      EXPECT_TRUE(seen.insert(chunk).second) << chunk.first << "," << chunk.second;
      // The lookup by chunk has to lead back to the patch that lists the chunk; otherwise the
      // store's two views of ownership have come apart.
      const auto indexed = store.GetByChunk(chunk.first, chunk.second);
      ASSERT_NE(indexed, nullptr);
      EXPECT_EQ(indexed->ID, patch->ID);
    }
  }
  // Patches were built, and only over the nine exported regions.
  EXPECT_FALSE(seen.empty());
  for (const ChunkPos& chunk : seen) {
    // Regions -1 to 1 at 16 chunks each span -16 to 31 on both axes.
    EXPECT_TRUE(chunk.first >= -16 && chunk.first < 32 && chunk.second >= -16 && chunk.second < 32)
        << chunk.first << "," << chunk.second;
  }
}

}  // namespace
