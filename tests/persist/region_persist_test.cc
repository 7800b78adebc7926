// Regions, terrain and climate regions through the database, and the climate
// byte layout.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "migrated_db.h"
#include "persist/climate_codec.h"
#include "persist/storable.h"

namespace fernmarch::persist {
namespace {

using RegionPersistTest = MigratedDb;

// Covers the two ways to write regions: FlushRegions replaces the table, SaveRegion inserts or
// updates one row. SimTier is not kept, so the region flushed with tier 1 loads with 0.
TEST_F(RegionPersistTest, RegionsRoundTripWithoutTheirTier) {
  // Near 1e9 neighbouring 32-bit floats lie 64 apart, so the half survives only in a 64-bit
  // column.
  world::Region a{.X = -3, .Z = 7, .HabitatQuality = 0.25, .LastTickTime = 1e9 + 0.5, .SimTier = 1};
  world::Region b{.X = 0, .Z = 0, .HabitatQuality = 1, .LastTickTime = 0, .SimTier = 0};
  ASSERT_TRUE(db_->FlushRegions({a, b}).ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 2 regions"));
  auto loaded = db_->LoadAllRegions();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  for (const world::Region& r : *loaded) {
    const world::Region& want = r.X == a.X ? a : b;
    EXPECT_EQ(r.Z, want.Z);
    EXPECT_EQ(r.HabitatQuality, want.HabitatQuality);
    EXPECT_EQ(r.LastTickTime, want.LastTickTime);
    EXPECT_EQ(r.SimTier, 0);
  }
  ASSERT_TRUE(db_->FlushRegions({}).ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 0 regions"));
  EXPECT_EQ(Value("SELECT count(*) FROM regions"), "0");
  // The table is empty at this point, so the count of 1 after two saves proves that the second one
  // updated the row of the same X and Z.
  ASSERT_TRUE(db_->SaveRegion(a).ok());
  a.HabitatQuality = 0.5;
  ASSERT_TRUE(db_->SaveRegion(a).ok());
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), max(habitat_quality)) FROM regions"), "1|0.5");
}

TEST_F(RegionPersistTest, TerrainUpsertsOneRowPerChunkAndLoadsBack) {
  TerrainRecord record;
  record.ChunkX = -1;
  record.ChunkZ = 2;
  // The length is given because the third byte is zero; a plain literal would stop after two
  // bytes.
  record.RainHeightMap = std::string("\x01\x2c\x00\x40\xff", 5);
  record.Temperature = 12.5f;
  record.Rainfall = 0.3f;
  record.HasWater = true;
  record.BiomeHint = "forest";
  record.AvgHeight = 110;
  record.HeightVariance = 3.25f;
  record.ForestDensity = 0.6f;
  record.ShrubDensity = 0.2f;
  // A quote and a backslash need escaping in JSON, so a key and a value carry them.
  record.Annotations = std::map<std::string, std::string>{{"river", "north"}, {"a\"b", "c\\d"}};
  ASSERT_TRUE(db_->SaveTerrain(record).ok());
  // Copied before record's temperature changes, so this one keeps 12.5 while the first chunk ends
  // at -7. An upsert that touched the wrong row would show in the comparison below.
  TerrainRecord second = record;
  second.ChunkX = 5;
  second.RainHeightMap.clear();
  second.Annotations.reset();
  ASSERT_TRUE(db_->SaveTerrain(second).ok());
  record.Temperature = -7;
  ASSERT_TRUE(db_->SaveTerrain(record).ok());  // The same chunk again.
  EXPECT_EQ(Value("SELECT count(*) FROM terrain"), "2");
  // An empty height map is stored as SQL NULL, but missing annotations as a JSON null. The query
  // can tell: concat_ws skips SQL NULLs, so the result would then be just "t".
  EXPECT_EQ(Value("SELECT concat_ws('|', rain_height_map IS NULL, annotations) FROM terrain "
                  "WHERE chunk_x=5"),
            "t|null");

  auto all = db_->LoadAllTerrain();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(logs_.Contains("Persist: loaded 2 terrain records"));
  ASSERT_EQ(all->size(), 2u);
  // Whole records are compared, so the NULL height map must load as an empty string and the JSON
  // null as no annotations, not as an empty map.
  for (const TerrainRecord& r : *all) EXPECT_EQ(r, r.ChunkX == 5 ? second : record);
  auto one = db_->LoadTerrain(-1, 2);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, record);
  // A chunk without a row is reported as an error status, not as an empty record.
  EXPECT_EQ(db_->LoadTerrain(9, 9).status().code(), util::StatusCode::kNotFound);
}

TEST_F(RegionPersistTest, ANodeAndItsRecordCarryTheSameTerrain) {
  world::ChunkNavNode node;
  node.ChunkX = 4;
  node.ChunkZ = -4;
  node.RainHeightMap = "ab";
  node.BiomeHint = "taiga";
  node.ForestDensity = 0.5f;
  node.Annotations = std::map<std::string, std::string>{{"k", "v"}};
  node.Passability = 0.7;
  world::ChunkNavNode back = NodeFromTerrainRecord(TerrainRecordFromNode(node));
  // Passability is copied over by hand, so the comparison says nothing about it and covers the
  // remaining fields.
  back.Passability = node.Passability;
  EXPECT_EQ(back, node);
}

// A temperature is mapped from -20..40 to 0..255 and cut, not rounded: 10 gives 30 / 60 * 255 =
// 127.5, stored as 127. The other figures are multiplied by 255 and cut likewise, so 0.999 gives
// 254.
TEST(ClimateCodecTest, CodesFollowTheStoredLayout) {
  struct Case {
    float temperature, rainfall, forest, shrub;
    uint8_t t, r, f, s;
  };
  // In the last row the forest -1 becomes -255, whose low 8 bits are 1, and the shrub 2 becomes
  // 510, which leaves 254. NaN is stored as 0.
  const Case cases[] = {
      {-30, 0, 0, 0, 0, 0, 0, 0},         // Clamped to -20.
      {50, 1, 1, 1, 255, 255, 255, 255},  // Clamped to 40.
      {10, 0.5f, 0.25f, 0.75f, 127, 127, 63, 191},
      {-20, 0.999f, 0, 0, 0, 254, 0, 0},
      {NAN, NAN, -1, 2, 0, 0, 1, 254},  // Fractions keep their low 8 bits.
  };
  for (const Case& c : cases) {
    EncodedClimate e =
        EncodeClimatePixels({world::ClimatePixel{c.temperature, c.rainfall, c.forest, c.shrub}});
    // One pixel takes three climate bytes: temperature, rainfall and a third that is zero. Forest
    // and shrub have one byte per pixel in strings of their own.
    ASSERT_EQ(e.climate.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(e.climate[0]), c.t) << c.temperature;
    EXPECT_EQ(static_cast<uint8_t>(e.climate[1]), c.r) << c.rainfall;
    EXPECT_EQ(e.climate[2], 0);
    EXPECT_EQ(static_cast<uint8_t>(e.forest[0]), c.f) << c.forest;
    EXPECT_EQ(static_cast<uint8_t>(e.shrub[0]), c.s) << c.shrub;
  }
  std::vector<world::ClimatePixel> decoded =
      DecodeClimatePixels(std::string("\x00\x00\x00\xff\xff\x00\x7f\x7f", 8), "\xff", "");
  // The climate bytes alone decide how many pixels there are; the two left over are ignored.
  ASSERT_EQ(decoded.size(), 2u);  // 8 bytes hold two whole pixels.
  EXPECT_FLOAT_EQ(decoded[0].Temperature, -20);
  EXPECT_FLOAT_EQ(decoded[1].Temperature, 40);
  EXPECT_FLOAT_EQ(decoded[1].Rainfall, 1);
  EXPECT_FLOAT_EQ(decoded[0].ForestDensity, 1);
  EXPECT_FLOAT_EQ(decoded[1].ForestDensity, 0);  // Past the end of the forest bytes.
  EXPECT_FLOAT_EQ(decoded[1].ShrubDensity, 0);
  // Code 127 decodes to 127 / 255 * 60 - 20 = 9.88, so a temperature of 10 does not come back
  // exactly. One step is about 0.24 degrees.
  EXPECT_NEAR(DecodeClimatePixels(std::string("\x7f\x00\x00", 3), "", "")[0].Temperature, 9.88f,
              0.01f);
}

TEST(Base64Test, RoundTripsAndRejectsForeignText) {
  // Lengths 1, 2 and 3 cover the encodings with two, one and no padding characters; the last
  // string has bytes that are not text.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"),
                                   std::string("foo"), std::string("\x00\xff\x10\x80", 4)}) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(bytes), back));
    EXPECT_EQ(back, bytes);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  std::string out;
  // Three characters without padding are refused, and so is a character outside the alphabet in a
  // text of the right length.
  EXPECT_FALSE(Base64Decode("Zm9", out));
  EXPECT_FALSE(Base64Decode("Zm9v*g==", out));
}

// Three shapes are loaded together: a full region with density maps, one without them, and a row
// written by hand with missing bytes.
TEST_F(RegionPersistTest, ClimateRegionsRoundTripWithTheirDensityMaps) {
  world::ClimateRegion full;
  full.RegionX = -2;
  full.RegionZ = 3;
  for (int i = 0; i < world::ClimateRegion::kPixelCount; ++i) {
    // The temperatures run from -20 to 39, inside the range the byte codes cover, so none is
    // clamped.
    full.Climate.push_back(world::ClimatePixel{static_cast<float>(i % 60 - 20), 0.5f, 1, 0});
  }
  // An empty density string is a value of its own and must not make the fox entry disappear.
  full.AnimalDensity =
      std::map<std::string, std::string>{{"hare", std::string("\x00\x01\xfe", 3)}, {"fox", ""}};
  world::ClimateRegion bare;
  bare.RegionX = 9;
  bare.Climate = {world::ClimatePixel{10, 0.5f, 0.25f, 0.75f}};
  ASSERT_TRUE(db_->FlushClimateRegions({std::make_shared<const world::ClimateRegion>(full),
                                        std::make_shared<const world::ClimateRegion>(bare)})
                  .ok());
  EXPECT_TRUE(logs_.Contains("Persist: flushed 2 climate regions"));
  // Density bytes are stored as Base64 inside JSON: 00 01 fe splits into the 6-bit groups 0, 0, 7
  // and 62, which read "AAH+".
  EXPECT_EQ(Value("SELECT animal_density::text FROM climate_regions WHERE region_x=-2"),
            R"({"fox": "", "hare": "AAH+"})");
  // Here a missing density map becomes SQL NULL, unlike terrain annotations, and the single pixel
  // takes three bytes.
  EXPECT_EQ(Value("SELECT concat_ws('|', animal_density IS NULL, length(climate_data)) FROM "
                  "climate_regions WHERE region_x=9"),
            "t|3");
  // Stored without forest and shrub bytes: both read as 0.
  Sql("INSERT INTO climate_regions (region_x, region_z, climate_data, forest_data, shrub_data, "
      "animal_density) VALUES (100, 100, '\\x7f0000ff0000aa', NULL, '', '{}')");

  auto loaded = db_->LoadAllClimateRegions();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 3u);
  for (const world::ClimateRegion& r : *loaded) {
    if (r.RegionX == -2) {
      ASSERT_EQ(r.Climate.size(), 256u);
      EXPECT_EQ(r.AnimalDensity, full.AnimalDensity);
      EXPECT_FLOAT_EQ(r.Climate[0].ForestDensity, 1);
    } else if (r.RegionX == 9) {
      EXPECT_FALSE(r.AnimalDensity.has_value());
      ASSERT_EQ(r.Climate.size(), 1u);
      EXPECT_NEAR(r.Climate[0].Temperature, 9.88f, 0.01f);
    } else {
      // Two whole pixels of three bytes each; the seventh byte is dropped.
      ASSERT_EQ(r.Climate.size(), 2u);  // 7 bytes.
      EXPECT_FLOAT_EQ(r.Climate[1].ForestDensity, 0);
      EXPECT_FLOAT_EQ(r.Climate[1].ShrubDensity, 0);
      // The stored '{}' loads as a map that is present but empty, whereas the NULL of region 9
      // loads as no map. Merging the two cases would break one of these checks.
      ASSERT_TRUE(r.AnimalDensity.has_value());
      EXPECT_TRUE(r.AnimalDensity->empty());
    }
  }
}

}  // namespace
}  // namespace fernmarch::persist
