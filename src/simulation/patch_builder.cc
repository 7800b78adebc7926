#include "simulation/patch_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "simulation/habitat_type.h"
#include "simulation/patch_store.h"
#include "util/grid.h"
#include "world/climate_region.h"
#include "world/climate_region_store.h"

namespace fernmarch::simulation {
namespace {

constexpr int kRegionSide = util::kClimateRegionSizeChunks;  // 16 chunks.
constexpr int kGridSide = 3 * kRegionSide;                   // A region and its neighbours.
constexpr int kGridCells = kGridSide * kGridSide;
constexpr int kNoCell = -1;

// North, east, south, west: the order in which neighbours are visited.
constexpr std::array<std::pair<int, int>, 4> kDirections = {{{0, -1}, {1, 0}, {0, 1}, {-1, 0}}};

// One classified chunk.
struct PixelInfo {
  int32_t chunkX = 0;
  int32_t chunkZ = 0;
  world::ClimatePixel climate;
  HabitatType habitat;
};

// The 48 x 48 chunks of a climate region and its eight neighbours, numbered
// row by row from the corner chunk (originX, originZ). Every chunk a build
// handles lies inside, so per-chunk state of a build is a flat array.
class Grid {
 public:
  Grid(int64_t originX, int64_t originZ) : originX_(originX), originZ_(originZ) {}

  // The cell of a chunk, or kNoCell outside the grid.
  int CellOf(const ChunkPos& chunk) const {
    const int64_t gx = chunk.first - originX_;
    const int64_t gz = chunk.second - originZ_;
    if (gx < 0 || gx >= kGridSide || gz < 0 || gz >= kGridSide) return kNoCell;
    return static_cast<int>(gz * kGridSide + gx);
  }

  // The neighbour of a cell in direction `dir`, or kNoCell off the grid.
  static int Neighbour(int cell, size_t dir) {
    const int gx = cell % kGridSide + kDirections[dir].first;
    const int gz = cell / kGridSide + kDirections[dir].second;
    if (gx < 0 || gx >= kGridSide || gz < 0 || gz >= kGridSide) return kNoCell;
    return gz * kGridSide + gx;
  }

 private:
  int64_t originX_;
  int64_t originZ_;
};

// Index of the patch holding each cell, kNoCell for none.
using CellOwners = std::array<int, kGridCells>;

// A patch with the parent's type and averages and no chunks yet.
HabitatPatch EmptyPiece(const HabitatPatch& parent) {
  HabitatPatch piece;
  piece.HabitatType = parent.HabitatType;
  piece.AvgTemperature = parent.AvgTemperature;
  piece.AvgRainfall = parent.AvgRainfall;
  piece.AvgForest = parent.AvgForest;
  return piece;
}

// Cuts a patch of more than kMaxPatchArea chunks in two across its longer
// bounding-box side (x when the sides are equal), at the midpoint truncated
// toward zero, and the pieces again until none is too large. Pieces need not
// be connected.
void splitPatch(HabitatPatch patch, std::vector<HabitatPatch>& out) {
  if (patch.Area() <= PatchBuilder::kMaxPatchArea) {
    out.push_back(std::move(patch));
    return;
  }
  int32_t minX = std::numeric_limits<int32_t>::max();
  int32_t maxX = std::numeric_limits<int32_t>::min();
  int32_t minZ = minX;
  int32_t maxZ = maxX;
  for (const auto& [x, z] : patch.Chunks) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minZ = std::min(minZ, z);
    maxZ = std::max(maxZ, z);
  }
  const bool alongZ = int64_t{maxZ} - minZ > int64_t{maxX} - minX;
  // Integer division truncates toward zero: (-16 + 15) / 2 is 0. With more
  // than 256 chunks the split side spans at least 16, so both pieces get
  // chunks.
  const int64_t midpoint = alongZ ? (int64_t{minZ} + maxZ) / 2 : (int64_t{minX} + maxX) / 2;
  HabitatPatch first = EmptyPiece(patch);
  HabitatPatch second = EmptyPiece(patch);
  for (const ChunkPos& chunk : patch.Chunks) {
    const int32_t coordinate = alongZ ? chunk.second : chunk.first;
    (coordinate > midpoint ? second : first).Chunks.push_back(chunk);
  }
  splitPatch(std::move(first), out);
  splitPatch(std::move(second), out);
}

// The kept patch that absorbs `small`: of the kept patches holding a chunk
// next to one of its chunks, the most similar in type, the earliest of equals.
std::optional<size_t> findBestAbsorber(const HabitatPatch& small,
                                       const std::vector<HabitatPatch>& kept,
                                       const CellOwners& keptOwners, const Grid& grid) {
  std::vector<bool> adjacent(kept.size(), false);
  bool any = false;
  for (const ChunkPos& chunk : small.Chunks) {
    const int cell = grid.CellOf(chunk);
    for (size_t dir = 0; dir < kDirections.size(); ++dir) {
      const int next = Grid::Neighbour(cell, dir);
      if (next == kNoCell || keptOwners[next] == kNoCell) continue;
      adjacent[keptOwners[next]] = true;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::optional<size_t> best;
  double bestScore = -1;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!adjacent[i]) continue;
    const double score = small.HabitatType.Similarity(kept[i].HabitatType);
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}

// Splits the patches that are too large, then lets each patch that is too
// small join its best absorber (appending its chunks; the absorber keeps its
// type and averages) or drops it. Returns the kept patches in order.
std::vector<HabitatPatch> enforceSizeLimits(std::vector<HabitatPatch> patches, const Grid& grid) {
  std::vector<HabitatPatch> expanded;
  expanded.reserve(patches.size());
  for (HabitatPatch& patch : patches) splitPatch(std::move(patch), expanded);

  std::vector<HabitatPatch> kept;
  std::vector<HabitatPatch> small;
  for (HabitatPatch& patch : expanded) {
    (patch.Area() >= PatchBuilder::kMinPatchArea ? kept : small).push_back(std::move(patch));
  }

  CellOwners keptOwners;
  keptOwners.fill(kNoCell);
  for (size_t i = 0; i < kept.size(); ++i) {
    for (const ChunkPos& chunk : kept[i].Chunks)
      keptOwners[grid.CellOf(chunk)] = static_cast<int>(i);
  }
  // Absorbed chunks count as the absorber's for the small patches after them.
  for (const HabitatPatch& patch : small) {
    const std::optional<size_t> absorber = findBestAbsorber(patch, kept, keptOwners, grid);
    if (!absorber) continue;  // Dropped: its chunks stay outside every patch.
    std::vector<ChunkPos>& chunks = kept[*absorber].Chunks;
    chunks.insert(chunks.end(), patch.Chunks.begin(), patch.Chunks.end());
    for (const ChunkPos& chunk : patch.Chunks) {
      keptOwners[grid.CellOf(chunk)] = static_cast<int>(*absorber);
    }
  }
  return kept;
}

// An ordered pair of patches of one build, by index: patches[a].ID sorts
// before patches[b].ID.
struct EdgeKey {
  size_t a = 0;
  size_t b = 0;
  friend auto operator<=>(const EdgeKey&, const EdgeKey&) = default;
};

// Replaces the neighbour lists of `patches` (which carry their ids) with the
// links between them: one edge each way per adjacent pair, its border length
// the number of chunk sides they share, sorted longest border first.
void computeEdges(std::vector<HabitatPatch>& patches, const Grid& grid) {
  CellOwners owners;
  owners.fill(kNoCell);
  for (size_t i = 0; i < patches.size(); ++i) {
    for (const ChunkPos& chunk : patches[i].Chunks)
      owners[grid.CellOf(chunk)] = static_cast<int>(i);
  }
  // Each shared side is counted once, from the patch whose id sorts first.
  std::map<EdgeKey, int> borderLengths;
  for (size_t a = 0; a < patches.size(); ++a) {
    for (const ChunkPos& chunk : patches[a].Chunks) {
      const int cell = grid.CellOf(chunk);
      for (size_t dir = 0; dir < kDirections.size(); ++dir) {
        const int next = Grid::Neighbour(cell, dir);
        if (next == kNoCell || owners[next] == kNoCell) continue;
        const auto b = static_cast<size_t>(owners[next]);
        if (b != a && patches[a].ID < patches[b].ID) ++borderLengths[EdgeKey{a, b}];
      }
    }
  }
  for (HabitatPatch& patch : patches) patch.Neighbors.clear();
  for (const auto& [key, length] : borderLengths) {
    HabitatPatch& a = patches[key.a];
    HabitatPatch& b = patches[key.b];
    const double permeability = a.HabitatType.Similarity(b.HabitatType) * 0.9 + 0.1;
    a.Neighbors.push_back(PatchEdge{b.ID, length, permeability});
    b.Neighbors.push_back(PatchEdge{a.ID, length, permeability});
  }
  for (HabitatPatch& patch : patches) {
    std::stable_sort(
        patch.Neighbors.begin(), patch.Neighbors.end(),
        [](const PatchEdge& x, const PatchEdge& y) { return x.BorderLength > y.BorderLength; });
  }
}

}  // namespace

struct PatchBuilder::PixelMap {
  explicit PixelMap(Grid g) : grid(g) { cellPixel.fill(kNoCell); }

  Grid grid;
  std::vector<PixelInfo> pixels;          // In collection order.
  std::array<int, kGridCells> cellPixel;  // Cell -> index into pixels, or kNoCell.
};

PatchBuilder::PatchBuilder(PatchStore& patchStore, const world::ClimateRegionStore& climateStore)
    : patchStore_(patchStore), climateStore_(climateStore) {}

util::Status PatchBuilder::OnRegionReceived(int regionX, int regionZ) {
  if (!util::ClimateRegionOnChunkGrid(regionX, regionZ)) {
    return util::InvalidArgumentError(
        fmt::format("climate region ({}, {}) lies outside the chunk grid", regionX, regionZ));
  }
  std::lock_guard build(buildMu_);
  if (patchStore_.RegionFullyCovered(regionX, regionZ)) return util::Status::Ok();
  const PixelMap pixels = collectPixels(regionX, regionZ);
  if (pixels.pixels.empty()) return util::Status::Ok();
  clearRegionChunks(regionX, regionZ);
  std::vector<HabitatPatch> patches = enforceSizeLimits(floodFill(pixels), pixels.grid);
  if (util::Status named = patchStore_.AssignIDs(patches); !named.ok()) return named;
  computeEdges(patches, pixels.grid);
  for (HabitatPatch& patch : patches) {
    if (auto added = patchStore_.Add(std::move(patch)); !added.ok()) return added.status();
  }
  return util::Status::Ok();
}

PatchBuilder::PixelMap PatchBuilder::collectPixels(int regionX, int regionZ) const {
  PixelMap map(Grid((int64_t{regionX} - 1) * kRegionSide, (int64_t{regionZ} - 1) * kRegionSide));
  map.pixels.reserve(kGridCells);
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dz = -1; dz <= 1; ++dz) {
      const int64_t neighbourX = int64_t{regionX} + dx;
      const int64_t neighbourZ = int64_t{regionZ} + dz;
      if (!util::ClimateRegionOnChunkGrid(neighbourX, neighbourZ)) continue;
      const world::ClimateRegionPtr region =
          climateStore_.Get(static_cast<int>(neighbourX), static_cast<int>(neighbourZ));
      // An incomplete map (restored from fewer bytes) counts as absent.
      if (!region || !region->IsComplete()) continue;
      for (int pz = 0; pz < kRegionSide; ++pz) {
        for (int px = 0; px < kRegionSide; ++px) {
          const world::ClimatePixel& climate = region->Climate[pz * kRegionSide + px];
          const ChunkPos chunk{static_cast<int32_t>(int64_t{region->RegionX} * kRegionSide + px),
                               static_cast<int32_t>(int64_t{region->RegionZ} * kRegionSide + pz)};
          const int cell = map.grid.CellOf(chunk);
          if (cell == kNoCell) continue;  // A record filed under other coordinates.
          // Vegetation is the denser of forest and shrub, forest on a tie.
          float vegetation = climate.ForestDensity;
          if (climate.ShrubDensity > vegetation) vegetation = climate.ShrubDensity;
          PixelInfo info{chunk.first, chunk.second, climate,
                         ClassifyHabitat(climate.Temperature, climate.Rainfall, vegetation)};
          if (map.cellPixel[cell] != kNoCell) {
            map.pixels[map.cellPixel[cell]] = info;
          } else {
            map.cellPixel[cell] = static_cast<int>(map.pixels.size());
            map.pixels.push_back(info);
          }
        }
      }
    }
  }
  return map;
}

void PatchBuilder::clearRegionChunks(int regionX, int regionZ) {
  std::vector<std::string> ids;
  for (int i = 0; i < kRegionSide; ++i) {
    for (int j = 0; j < kRegionSide; ++j) {
      const HabitatPatchPtr patch =
          patchStore_.GetByChunk(regionX * kRegionSide + i, regionZ * kRegionSide + j);
      if (patch && std::find(ids.begin(), ids.end(), patch->ID) == ids.end()) {
        ids.push_back(patch->ID);
      }
    }
  }
  for (const std::string& id : ids) patchStore_.Remove(id);
}

std::vector<HabitatPatch> PatchBuilder::floodFill(const PixelMap& pixels) const {
  // Chunks held by stored patches; no other build runs meanwhile.
  std::array<bool, kGridCells> held{};
  for (const PixelInfo& pixel : pixels.pixels) {
    held[pixels.grid.CellOf({pixel.chunkX, pixel.chunkZ})] =
        patchStore_.GetByChunk(pixel.chunkX, pixel.chunkZ) != nullptr;
  }
  std::array<bool, kGridCells> visited{};
  std::vector<int> queue;  // First in, first out: queue[head] is the front.
  queue.reserve(kGridCells);
  std::vector<HabitatPatch> patches;
  for (const PixelInfo& seed : pixels.pixels) {
    const int seedCell = pixels.grid.CellOf({seed.chunkX, seed.chunkZ});
    if (visited[seedCell]) continue;
    visited[seedCell] = true;
    if (held[seedCell]) continue;

    HabitatPatch patch;
    patch.HabitatType = seed.habitat;
    float sumTemperature = 0;
    float sumRainfall = 0;
    float sumForest = 0;
    queue.clear();
    queue.push_back(seedCell);
    for (size_t head = 0; head < queue.size(); ++head) {
      const PixelInfo& pixel = pixels.pixels[pixels.cellPixel[queue[head]]];
      patch.Chunks.emplace_back(pixel.chunkX, pixel.chunkZ);
      sumTemperature += pixel.climate.Temperature;
      sumRainfall += pixel.climate.Rainfall;
      sumForest += pixel.climate.ForestDensity;
      for (size_t dir = 0; dir < kDirections.size(); ++dir) {
        const int next = Grid::Neighbour(queue[head], dir);
        // A neighbour that fails stays unvisited: it may start another patch.
        if (next == kNoCell || visited[next] || pixels.cellPixel[next] == kNoCell || held[next] ||
            !(pixels.pixels[pixels.cellPixel[next]].habitat == patch.HabitatType)) {
          continue;
        }
        visited[next] = true;
        queue.push_back(next);
      }
    }
    const auto area = static_cast<float>(patch.Chunks.size());
    patch.AvgTemperature = sumTemperature / area;
    patch.AvgRainfall = sumRainfall / area;
    patch.AvgForest = sumForest / area;
    patches.push_back(std::move(patch));
  }
  return patches;
}

}  // namespace fernmarch::simulation
