#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
// species over the whole world, as fixed-size rings of samples.
//
// Owns one ring per (patch, species) present at the last sample and one per
// species present in any patch (the world total, the sum over the patches).
// Each ring keeps at most `capacity` samples; a new sample past that drops
// the oldest. A sample replaces what is tracked: a patch or species missing
// from it loses its ring, so a removed patch or a purged world leaves
// nothing behind. Recording costs time proportional to the patch and species
// pairs in the sample (times the log of the tracked count), never to the
// ring capacity.
//
// Safe for concurrent use: mu_ guards every ring. Readers get copies.
class PopulationHistory {
 public:
  static constexpr size_t kDefaultCapacity = 360;

  // `capacity` below 1 is taken as 1.
  explicit PopulationHistory(size_t capacity = kDefaultCapacity);

  // Records one sample taken at `time` (Unix seconds) of every patch there
  // is; tracked pairs absent from `patches` are dropped.
  void Record(double time, const std::vector<PatchPopulationSample>& patches);
  // Drops every ring.
  void Clear();

  // The series of one species in one patch; empty when not tracked.
  PopulationSeries Patch(const std::string& patchID, const std::string& speciesID) const;
  // The world total of one species; empty when not tracked.
  PopulationSeries World(const std::string& speciesID) const;

  size_t capacity() const { return capacity_; }

 private:
  // A fixed-capacity ring of (time, population).
  class Ring {
   public:
    void Push(size_t capacity, double time, double population);
    PopulationSeries Ordered() const;

    uint64_t seen = 0;  // The sample in which the ring was last written.

   private:
    std::vector<std::pair<double, double>> points_;
    size_t next_ = 0;  // Where the next point goes once the ring is full.
  };

  // Constant after construction.
  const size_t capacity_;

  mutable std::mutex mu_;
  uint64_t sample_ = 0;                                          // guarded by mu_
  std::map<std::pair<std::string, std::string>, Ring> patches_;  // guarded by mu_
  std::map<std::string, Ring> world_;                            // guarded by mu_
};

}  // namespace fernmarch::simulation
