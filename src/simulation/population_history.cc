#include "simulation/population_history.h"

#include <algorithm>

namespace fernmarch::simulation {

PopulationHistory::PopulationHistory(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void PopulationHistory::Ring::Push(size_t capacity, double time, double population) {
  if (points_.size() < capacity) {
    points_.emplace_back(time, population);
    return;
  }
  points_[next_] = {time, population};
  next_ = (next_ + 1) % capacity;
}

PopulationSeries PopulationHistory::Ring::Ordered() const {
  PopulationSeries series;
  series.Times.reserve(points_.size());
  series.Populations.reserve(points_.size());
  for (size_t i = 0; i < points_.size(); ++i) {
    const auto& [time, population] = points_[(next_ + i) % points_.size()];
    series.Times.push_back(time);
    series.Populations.push_back(population);
  }
  return series;
}

void PopulationHistory::Record(double time, const std::vector<PatchPopulationSample>& patches) {
  std::map<std::string, double> totals;
  for (const PatchPopulationSample& patch : patches) {
    for (const auto& [species, population] : patch.populations) totals[species] += population;
  }
  std::lock_guard lock(mu_);
  const uint64_t sample = ++sample_;
  for (const PatchPopulationSample& patch : patches) {
    for (const auto& [species, population] : patch.populations) {
      Ring& ring = patches_[{patch.patchID, species}];
      if (ring.seen == sample) continue;  // A pair given twice keeps its first value.
      ring.Push(capacity_, time, population);
      ring.seen = sample;
    }
  }
  for (const auto& [species, total] : totals) {
    Ring& ring = world_[species];
    ring.Push(capacity_, time, total);
    ring.seen = sample;
  }
  std::erase_if(patches_, [sample](const auto& entry) { return entry.second.seen != sample; });
  std::erase_if(world_, [sample](const auto& entry) { return entry.second.seen != sample; });
}

void PopulationHistory::Clear() {
  std::lock_guard lock(mu_);
  patches_.clear();
  world_.clear();
}

PopulationSeries PopulationHistory::Patch(const std::string& patchID,
                                          const std::string& speciesID) const {
  std::lock_guard lock(mu_);
  const auto found = patches_.find({patchID, speciesID});
  return found == patches_.end() ? PopulationSeries{} : found->second.Ordered();
}

PopulationSeries PopulationHistory::World(const std::string& speciesID) const {
  std::lock_guard lock(mu_);
  const auto found = world_.find(speciesID);
  return found == world_.end() ? PopulationSeries{} : found->second.Ordered();
}

}  // namespace fernmarch::simulation
