/*
 * Generates a reproducible world from a seed: climate, terrain heights, player entry points and
 * villages. The constructor corrects the shape first, then places the players, then the villages
 * around them, since each step uses the one before. Climate and terrain are not stored; the const
 * methods recompute them from shape_ through hashed value noise, so chunks can be asked for in any
 * order and give the same answer. Climate values pass through the byte form of the exported maps,
 * which keeps Terrain and ClimateExports in agreement. Fingerprint condenses the results into one
 * number for comparing worlds.
 */
#include "world_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/random.h"

namespace fernmarch::bridge_sim {
namespace {

constexpr int32_t kRegionChunks = 16;
constexpr int32_t kChunkBlocks = 32;
constexpr int32_t kSeaLevel = 104;

// Field numbers of the noise.
enum Field { kTemperature = 1, kRainfall, kForest, kShrub, kHills, kBumps, kPlacement };

// Adding the constant first matters: the shifts and multiplications alone would map 0 to 0.
uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Hashes one lattice point to a number in [0, 1). The nested Mix calls make the order of the
// coordinates count, so (1, 2) and (2, 1) differ, and the casts wrap negative coordinates in a
// defined way. The top 53 bits are kept because a double holds exactly that many.
double LatticeValue(uint64_t seed, int field, int64_t ix, int64_t iz) {
  const uint64_t h =
      Mix(Mix(Mix(seed ^ static_cast<uint64_t>(field) * 0x51ed27ULL) ^ static_cast<uint64_t>(ix)) ^
          static_cast<uint64_t>(iz));
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, so neighbouring noise cells
// join without a visible crease.
double Smooth(double t) { return t * t * (3 - 2 * t); }

// Value noise with lattice spacing `spacing`, smoothly interpolated.
double ValueNoise(uint64_t seed, int field, double x, double z, double spacing) {
  const double gx = x / spacing;
  const double gz = z / spacing;
  // floor, not truncation, keeps cells even across zero: x = -1 with spacing 14 lies in cell -1 at
  // 0.93 of its width, where truncation would give cell 0 and a negative fraction.
  const double fx = std::floor(gx);
  const double fz = std::floor(gz);
  const auto ix = static_cast<int64_t>(fx);
  const auto iz = static_cast<int64_t>(fz);
  const double tx = Smooth(gx - fx);
  const double tz = Smooth(gz - fz);
  const double v00 = LatticeValue(seed, field, ix, iz);
  const double v10 = LatticeValue(seed, field, ix + 1, iz);
  const double v01 = LatticeValue(seed, field, ix, iz + 1);
  const double v11 = LatticeValue(seed, field, ix + 1, iz + 1);
  // Blends along x on both z edges, then between them. The weights lie in 0 to 1, so the result
  // stays within the range of the four corners.
  const double top = v00 + (v10 - v00) * tx;
  const double bottom = v01 + (v11 - v01) * tx;
  return top + (bottom - top) * tz;
}

// Rounds to the nearest step and clamps, so 0.5 becomes 128 and values outside 0 to 1 saturate
// instead of wrapping. The bounds are long because std::clamp needs the type lround returns.
uint8_t ToByte(double unit) {
  return static_cast<uint8_t>(std::clamp(std::lround(unit * 255.0), 0L, 255L));
}

// The values the server decodes from the climate map bytes.
float DecodeTemperature(uint8_t byte) { return static_cast<float>(byte) / 255.0f * 60.0f - 20.0f; }
float DecodeUnit(uint8_t byte) { return static_cast<float>(byte) / 255.0f; }

// A running 64-bit FNV-1a hash. The result depends on the order of the Add calls as well as on
// their data.
class Fnv {
 public:
  void Add(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ULL;
  }
  // Hashes the object's raw bytes, so T must be a plain value without padding or pointers; strings
  // go through AddText. The result follows the machine's byte order and type sizes.
  template <typename T>
  void AddValue(const T& value) {
    Add(&value, sizeof value);
  }
  // The length goes in first, so that "ab" then "c" hashes differently from "a" then "bc".
  void AddText(const std::string& text) {
    AddValue(text.size());
    Add(text.data(), text.size());
  }
  uint64_t Value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

constexpr const char* kVillageNames[] = {"Ashford",    "Brackenridge", "Coldwater",    "Dunmere",
                                         "Elderbrook", "Fallowmere",   "Greywick",     "Hollowell",
                                         "Ironholt",   "Juniper Vale", "Kestrel Hill", "Larkspur"};
constexpr const char* kPlayerNames[] = {"Ayla",  "Bram", "Corin",   "Dessa",
                                        "Eamon", "Faye", "Garrick", "Hesper"};

}  // namespace

// At least one player is needed even without villages to place, because the village loop takes v
// modulo the number of players. The random draws form a single sequence: adding, removing or
// reordering one changes everything placed after it for the same seed.
WorldGenerator::WorldGenerator(WorldShape shape) : shape_(std::move(shape)) {
  shape_.regionsX = std::max(1, shape_.regionsX);
  shape_.regionsZ = std::max(1, shape_.regionsZ);
  shape_.players = std::max(1, shape_.players);
  shape_.villages = std::max(0, shape_.villages);
  util::Random random(Mix(shape_.seed ^ 0x706c61636573ULL));

  // Players enter near the centre, at least 6 chunks from the world's edge
  // when the world is large enough.
  const double margin = 6.0 * kChunkBlocks;
  // For one region at origin 0, blocks 0 to 511, the allowed range is 192 to 320. std::clamp is
  // undefined when the lower bound exceeds the upper, so a world too narrow for the margin uses
  // its centre instead.
  auto clampX = [&](double x) {
    const double lo = MinChunkX() * 32.0 + margin, hi = (MaxChunkX() + 1) * 32.0 - margin;
    return lo < hi ? std::clamp(x, lo, hi) : (MinChunkX() + MaxChunkX() + 1) * 16.0;
  };
  auto clampZ = [&](double z) {
    const double lo = MinChunkZ() * 32.0 + margin, hi = (MaxChunkZ() + 1) * 32.0 - margin;
    return lo < hi ? std::clamp(z, lo, hi) : (MinChunkZ() + MaxChunkZ() + 1) * 16.0;
  };
  for (int32_t i = 0; i < shape_.players; ++i) {
    PlayerPlan player;
    player.uid = fmt::format("{}-player-{}", shape_.idPrefix, i);
    // The names repeat after eight players, and from then on the index is appended: player 8 is
    // Ayla8.
    player.name = fmt::format(
        "{}{}", kPlayerNames[i % std::size(kPlayerNames)],
        i >= static_cast<int32_t>(std::size(kPlayerNames)) ? std::to_string(i) : std::string());
    player.x = clampX(SpawnX() + (random.Float64() - 0.5) * 128);
    player.z = clampZ(SpawnZ() + (random.Float64() - 0.5) * 128);
    players_.push_back(std::move(player));
  }
  // Villages lie 40 to 90 blocks from a player's entry point, so they stand
  // in chunks the game loads at once.
  for (int32_t v = 0; v < shape_.villages; ++v) {
    // Villages go round the players in turn: with 2 players and 3 villages, the players get
    // villages 0 and 2, and 1.
    const PlayerPlan& near = players_[v % players_.size()];
    const double angle = random.Float64() * 2 * M_PI;
    const double distance = 40 + random.Float64() * 50;
    VillagePlan village;
    village.id = fmt::format("{}-village-{}", shape_.idPrefix, v);
    // The seed picks the first name and the following villages take the next ones. Names repeat
    // after twelve villages; the ids do not.
    village.name = kVillageNames[(shape_.seed + v) % std::size(kVillageNames)];
    village.type = random.Float64() < 0.5 ? "village" : "hamlet";
    // The players' clamp applies here too, so a village drawn beyond the margin is moved back to
    // it and can end up nearer its player than the distance drawn.
    village.centerX = static_cast<int32_t>(std::floor(clampX(near.x + std::cos(angle) * distance)));
    village.centerZ = static_cast<int32_t>(std::floor(clampZ(near.z + std::sin(angle) * distance)));
    village.centerY = HeightAt(village.centerX, village.centerZ);
    village.radius = 20 + static_cast<int32_t>(random.Intn(17));
    // Calling Terrain here is sound because it reads only shape_, already corrected above.
    // Dividing by 32.0 and flooring puts block -1 in chunk -1; integer division would give chunk
    // 0.
    village.biome = Terrain(static_cast<int32_t>(std::floor(village.centerX / 32.0)),
                            static_cast<int32_t>(std::floor(village.centerZ / 32.0)))
                        .biomeHint;
    village.composition.emplace_back("farmer", 1 + static_cast<int32_t>(random.Intn(3)));
    village.composition.emplace_back("guard", 1 + static_cast<int32_t>(random.Intn(2)));
    if (random.Float64() < 0.5) village.composition.emplace_back("smith", 1);
    villages_.push_back(std::move(village));
  }
}

int32_t WorldGenerator::MinChunkX() const { return shape_.originRegionX * kRegionChunks; }
int32_t WorldGenerator::MinChunkZ() const { return shape_.originRegionZ * kRegionChunks; }
// The maximum is inclusive. With origin region -1 and 3 regions, chunks run from -16 to 31.
int32_t WorldGenerator::MaxChunkX() const {
  return (shape_.originRegionX + shape_.regionsX) * kRegionChunks - 1;
}
int32_t WorldGenerator::MaxChunkZ() const {
  return (shape_.originRegionZ + shape_.regionsZ) * kRegionChunks - 1;
}

bool WorldGenerator::ContainsChunk(int32_t chunkX, int32_t chunkZ) const {
  return chunkX >= MinChunkX() && chunkX <= MaxChunkX() && chunkZ >= MinChunkZ() &&
         chunkZ <= MaxChunkZ();
}

// The sum of both chunk limits plus one, times half a chunk, is the middle in blocks: chunks -16
// to 31 cover blocks -512 to 1023 and give 256.
double WorldGenerator::SpawnX() const { return (MinChunkX() + MaxChunkX() + 1) * 16.0; }
double WorldGenerator::SpawnZ() const { return (MinChunkZ() + MaxChunkZ() + 1) * 16.0; }

double WorldGenerator::noise(int field, double chunkX, double chunkZ) const {
  // Two octaves: features of about 14 chunks, with detail of about 5.
  const double coarse = ValueNoise(shape_.seed, field, chunkX, chunkZ, 14.0);
  // The offset of 100 gives the fine octave a lattice of its own, clear of the Field numbers.
  // Dividing by 1 + 0.35 brings the sum back to the range 0 to 1.
  const double fine = ValueNoise(shape_.seed, field + 100, chunkX, chunkZ, 5.0);
  return (coarse + 0.35 * fine) / 1.35;
}

// Noise 0 to 1 spans -2 to 32 degrees, sampled at the chunk's centre. The result is rounded
// through its map byte: 15 degrees encodes as 149 and comes back as about 15.06.
float WorldGenerator::TemperatureOf(int32_t chunkX, int32_t chunkZ) const {
  const double celsius = -2.0 + 34.0 * noise(kTemperature, chunkX + 0.5, chunkZ + 0.5);
  return DecodeTemperature(ToByte((celsius + 20.0) / 60.0));
}

float WorldGenerator::RainfallOf(int32_t chunkX, int32_t chunkZ) const {
  return DecodeUnit(ToByte(0.05 + 0.9 * noise(kRainfall, chunkX + 0.5, chunkZ + 0.5)));
}

float WorldGenerator::ForestOf(int32_t chunkX, int32_t chunkZ) const {
  const double rain = RainfallOf(chunkX, chunkZ);
  // Noise up to 0.3 gives no forest at all, and rain scales the rest: noise 0.6 with rainfall 0.5
  // gives about 0.59, with rainfall 0.1 about 0.33.
  const double forest = (noise(kForest, chunkX + 0.5, chunkZ + 0.5) - 0.3) * 2.2 * (0.4 + rain);
  return DecodeUnit(ToByte(std::clamp(forest, 0.0, 1.0)));
}

float WorldGenerator::ShrubOf(int32_t chunkX, int32_t chunkZ) const {
  const double shrub =
      0.15 + 0.6 * noise(kShrub, chunkX + 0.5, chunkZ + 0.5) - 0.4 * ForestOf(chunkX, chunkZ);
  return DecodeUnit(ToByte(std::clamp(shrub, 0.0, 1.0)));
}

// Coordinates are in blocks but the noise spacing is in chunks: hills span 192 blocks and bumps
// 24. Heights lie between 96 and 138, so the lowest ground is 8 blocks under kSeaLevel.
int32_t WorldGenerator::HeightAt(double x, double z) const {
  const double cx = x / kChunkBlocks;
  const double cz = z / kChunkBlocks;
  const double hills = ValueNoise(shape_.seed, kHills, cx, cz, 6.0);
  const double bumps = ValueNoise(shape_.seed, kBumps, cx, cz, 0.75);
  return static_cast<int32_t>(std::lround(96 + 36 * hills + 6 * bumps));
}

ChunkTerrain WorldGenerator::Terrain(int32_t chunkX, int32_t chunkZ) const {
  ChunkTerrain terrain;
  terrain.chunkX = chunkX;
  terrain.chunkZ = chunkZ;
  terrain.heights.reserve(kChunkBlocks * kChunkBlocks);
  double sum = 0;
  double sumSquares = 0;
  int32_t lowest = INT32_MAX;
  // Rows run along x, so block (bx, bz) is at index bz * 32 + bx.
  for (int32_t bz = 0; bz < kChunkBlocks; ++bz) {
    for (int32_t bx = 0; bx < kChunkBlocks; ++bx) {
      const int32_t height = HeightAt(chunkX * 32.0 + bx + 0.5, chunkZ * 32.0 + bz + 0.5);
      terrain.heights.push_back(height);
      sum += height;
      sumSquares += static_cast<double>(height) * height;
      lowest = std::min(lowest, height);
    }
  }
  const double n = static_cast<double>(terrain.heights.size());
  const double mean = sum / n;
  terrain.avgHeight = static_cast<float>(mean);
  // Mean of the squares minus the square of the mean; for equal shares of 100 and 102 that is
  // 10202 - 10201 = 1. Rounding can push a flat chunk slightly below zero, hence the max.
  terrain.heightVariance = static_cast<float>(std::max(0.0, sumSquares / n - mean * mean));
  terrain.temperature = TemperatureOf(chunkX, chunkZ);
  terrain.rainfall = RainfallOf(chunkX, chunkZ);
  terrain.forestDensity = ForestOf(chunkX, chunkZ);
  terrain.shrubDensity = ShrubOf(chunkX, chunkZ);
  // A single column under sea level is enough.
  terrain.hasWater = lowest < kSeaLevel;
  // The first match wins, so the order is part of the rule: a chunk below zero is tundra however
  // dense its forest, and a wooded chunk with rainfall 0.9 is forest, not swamp.
  if (terrain.temperature < 0) {
    terrain.biomeHint = "tundra";
  } else if (terrain.forestDensity > 0.55f) {
    terrain.biomeHint = "forest";
  } else if (terrain.shrubDensity > 0.4f) {
    terrain.biomeHint = "shrubland";
  } else if (terrain.rainfall < 0.2f) {
    terrain.biomeHint = "desert";
  } else if (terrain.rainfall > 0.8f) {
    terrain.biomeHint = "swamp";
  } else {
    terrain.biomeHint = "plains";
  }
  return terrain;
}

std::vector<ClimateExport> WorldGenerator::ClimateExports() const {
  std::vector<ClimateExport> exports;
  for (int32_t rz = 0; rz < shape_.regionsZ; ++rz) {
    for (int32_t rx = 0; rx < shape_.regionsX; ++rx) {
      ClimateExport region;
      region.regionX = shape_.originRegionX + rx;
      region.regionZ = shape_.originRegionZ + rz;
      // Three interleaved bytes for each of the 16 x 16 chunks, and one in the other maps. Chunk
      // (3, 2) of a region is pixel 35, with climate bytes 105 to 107.
      region.climateMap.resize(768);
      region.forestMap.resize(256);
      region.shrubMap.resize(256);
      for (int32_t pz = 0; pz < kRegionChunks; ++pz) {
        for (int32_t px = 0; px < kRegionChunks; ++px) {
          const int32_t chunkX = region.regionX * kRegionChunks + px;
          const int32_t chunkZ = region.regionZ * kRegionChunks + pz;
          const int pixel = pz * kRegionChunks + px;
          // The value was already rounded to a byte step, so encoding it again gives the same
          // byte, and decoding the map yields the temperature Terrain reports.
          region.climateMap[3 * pixel] =
              static_cast<char>(ToByte((TemperatureOf(chunkX, chunkZ) + 20.0) / 60.0));
          region.climateMap[3 * pixel + 1] = static_cast<char>(ToByte(RainfallOf(chunkX, chunkZ)));
          region.climateMap[3 * pixel + 2] = 0;
          region.forestMap[pixel] = static_cast<char>(ToByte(ForestOf(chunkX, chunkZ)));
          region.shrubMap[pixel] = static_cast<char>(ToByte(ShrubOf(chunkX, chunkZ)));
        }
      }
      exports.push_back(std::move(region));
    }
  }
  return exports;
}

// Village ids and player uids contain idPrefix, so worlds with the same seed but different
// prefixes get different fingerprints. Any change to the noise, the placement or the order of the
// additions below changes the value too.
uint64_t WorldGenerator::Fingerprint() const {
  Fnv fnv;
  for (const ClimateExport& region : ClimateExports()) {
    fnv.AddValue(region.regionX);
    fnv.AddValue(region.regionZ);
    fnv.AddText(region.climateMap);
    fnv.AddText(region.forestMap);
    fnv.AddText(region.shrubMap);
  }
  // Terrain is a pure function of the seed and the chunk, so a lattice of
  // every fourth chunk each way stands for all of it at a sixteenth of the
  // cost.
  for (int32_t cz = MinChunkZ(); cz <= MaxChunkZ(); cz += 4) {
    for (int32_t cx = MinChunkX(); cx <= MaxChunkX(); cx += 4) {
      const ChunkTerrain terrain = Terrain(cx, cz);
      // No length is needed in front, since a chunk has 1024 heights in every case.
      fnv.Add(terrain.heights.data(), terrain.heights.size() * sizeof(int32_t));
      fnv.AddValue(terrain.hasWater);
      fnv.AddText(terrain.biomeHint);
    }
  }
  for (const VillagePlan& village : villages_) {
    fnv.AddText(village.id);
    fnv.AddText(village.name);
    fnv.AddText(village.type);
    fnv.AddText(village.biome);
    fnv.AddValue(village.centerX);
    fnv.AddValue(village.centerY);
    fnv.AddValue(village.centerZ);
    fnv.AddValue(village.radius);
    for (const auto& [role, count] : village.composition) {
      fnv.AddText(role);
      fnv.AddValue(count);
    }
  }
  for (const PlayerPlan& player : players_) {
    fnv.AddText(player.uid);
    fnv.AddText(player.name);
    fnv.AddValue(player.x);
    fnv.AddValue(player.z);
  }
  return fnv.Value();
}

}  // namespace fernmarch::bridge_sim
