#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulation/patch_store.h"
#include "simulation/species_values.h"

namespace fernmarch::simulation {

// One patch's populations at one sample, by species id.
struct PatchPopulationSample {
  std::string patchID;
  std::vector<std::pair<std::string, double>> populations;
};

// A population series, oldest sample first: Times[i] (Unix seconds) goes
// with Populations[i]. Both have the same length.
struct PopulationSeries {
  std::vector<double> Times;
  std::vector<double> Populations;
};

// The recent population of every species in every patch, and of every
// species over the whole world, as a fixed-size ring of samples.
//
// Each sample is one row: its time, the layout it was taken over (the
// patches in order and each one's species) and one value per (patch,
// species) pair and per species of the world (the sum over the patches).
// Consecutive samples over the same layout share it, so a sample costs one
// value per pair and no id is compared; a new layout costs one pass over its
// ids. The ring keeps at most `capacity` rows; a new sample past that drops
// the oldest (its buffers are reused). A pair's series is the run of newest
// samples that hold it: a patch or species missing from a sample loses its
// series, so a removed patch or a purged world leaves nothing behind once
// the ring has turned over.
//
// Memory is bounded twice: at most `capacity` rows, and at most `maxBytes`
// of values in all rows together (8 bytes per pair and per world species of
// a row). A world too large for `capacity` rows within `maxBytes` keeps
// fewer, newest first, and never fewer than one; the bound follows the
// newest row's size, so a world that shrinks gets its full ring back.
//
// Safe for concurrent use: mu_ guards every row. Readers get copies.
class PopulationHistory {
 public:
  static constexpr size_t kDefaultCapacity = 360;
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  // `capacity` below 1 is taken as 1.
  explicit PopulationHistory(size_t capacity = kDefaultCapacity,
                             size_t maxBytes = kDefaultMaxBytes);

  // Records one sample taken at `time` (Unix seconds) of every patch there
  // is; a pair given twice keeps its first value.
  void Record(double time, const std::vector<PatchPopulationSample>& patches);
  // The same from the patches themselves, in the list's order: their
  // Populations as they stand. When the list object and every patch's
  // entries are those of the previous sample, the layout is reused. Requires
  // the caller to hold what guards the patches (the engine's lock).
  void Record(double time, const PatchStore::PatchList& patches);
  // Drops every row.
  void Clear();

  // The series of one species in one patch; empty when not tracked.
  PopulationSeries Patch(const std::string& patchID, const std::string& speciesID) const;
  // The world total of one species; empty when not tracked.
  PopulationSeries World(const std::string& speciesID) const;

  size_t capacity() const { return capacity_; }
  // Rows the ring holds at most for rows of the newest row's size.
  size_t RowLimit() const;

 private:
  // The pairs of one sample: patch i holds pairs start[i] to start[i + 1]
  // - 1, the species slot[j] of keys[i]; pair j adds to world total
  // worldOf[j], of species worldSpecies[worldOf[j]] (sorted ids).
  struct Layout {
    // The list it was made from, if any; not kept alive by the layout.
    std::weak_ptr<const std::vector<HabitatPatchPtr>> source;
    std::vector<std::string> patchIDs;
    std::vector<SpeciesValues::KeySetPtr> keys;
    std::vector<uint32_t> start;
    std::vector<uint32_t> slot;
    std::vector<uint32_t> worldOf;
    std::vector<std::string> worldSpecies;

    // The pair of (patch, species), if the layout holds it.
    std::optional<size_t> PairOf(const std::string& patchID, const std::string& speciesID) const;
    std::optional<size_t> WorldOf(const std::string& speciesID) const;
  };
  using LayoutPtr = std::shared_ptr<const Layout>;
  struct Row {
    double time = 0;
    LayoutPtr layout;
    std::vector<double> values;  // By pair.
    std::vector<double> world;   // By world species.
  };

  // The layout of the newest row; null when there is none.
  LayoutPtr newestLayoutLocked() const;
  // A fresh row to fill (the oldest one's buffers when the ring is full),
  // after fitting the ring to the byte bound for a row of this layout.
  Row& pushRowLocked(double time, LayoutPtr layout);
  // Sets the ring's row limit, dropping the oldest rows beyond it.
  void setRowLimitLocked(size_t limit);
  // Index in rows_ of the k-th newest row.
  size_t newestLocked(size_t k) const;
  // The series of item `index` as `find` locates it in each row's layout,
  // newest rows first, until a row lacks it.
  template <typename Find>
  PopulationSeries seriesLocked(Find find, bool world) const;

  // Constant after construction.
  const size_t capacity_;
  const size_t maxBytes_;

  mutable std::mutex mu_;
  std::vector<Row> rows_;  // guarded by mu_; a ring, oldest at next_ once full
  size_t next_ = 0;        // guarded by mu_
  size_t rowLimit_;        // guarded by mu_; 1 to capacity_, the ring's size when full
};

}  // namespace fernmarch::simulation
