#include "simulation/migration_engine.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "simulation/patch_store.h"
#include "simulation/population.h"
#include "simulation/species_values.h"
#include "store/event_log.h"
#include "util/format.h"

namespace fernmarch::simulation {
namespace {

// A patch keeps its animals below this share of its capacity.
constexpr double kCrowdedShare = 0.7;
// Share of a crowded population that leaves per ten hours.
constexpr double kLeavingShare = 0.05;
// Moves below this amount are not recorded as events.
constexpr double kEventThreshold = 0.5;

}  // namespace

MigrationEngine::MigrationEngine(PatchStore& patchStore, store::EventLog* eventLog)
    : patchStore_(patchStore), eventLog_(eventLog) {}

void MigrationEngine::Tick(double elapsed) { Tick(elapsed, patchStore_.Snapshot()); }

void MigrationEngine::resolveNeighbors(const PatchStore::PatchList& patches) {
  if (patches == resolvedFor_) return;
  resolvedFor_ = patches;
  std::unordered_map<std::string_view, HabitatPatch*> byID;
  byID.reserve(patches->size());
  for (const HabitatPatchPtr& patch : *patches) byID.emplace(patch->ID, patch.get());
  neighborStart_.clear();
  neighborTargets_.clear();
  for (const HabitatPatchPtr& patch : *patches) {
    neighborStart_.push_back(neighborTargets_.size());
    for (const PatchEdge& edge : patch->Neighbors) {
      auto it = byID.find(edge.TargetPatchID);
      neighborTargets_.push_back(it == byID.end() ? nullptr : it->second);
    }
  }
  neighborStart_.push_back(neighborTargets_.size());
}

void MigrationEngine::Tick(double elapsed, const PatchStore::PatchList& patchList) {
  const double f = Clamp(elapsed / 10, 0.1, 3);
  moves_.clear();
  recorded_.clear();
  recordedNext_ = 0;
  if (patchList == nullptr) return;
  const std::vector<HabitatPatchPtr>& patches = *patchList;
  resolveNeighbors(patchList);

  // A target's Populations gets an entry (at 0) for a species it has a
  // capacity for when a move into it is collected. Giving every map a slot
  // for each of its capacities first means no map is laid out anew while
  // moves point into it.
  for (const HabitatPatchPtr& patch : patches) {
    patch->Populations.CoverKeysOf(patch->CarryingCaps);
  }

  // Collect every move from the populations as they stand; nothing changes
  // until all are known. After a simulation tick every map shares one layout,
  // so a species' slot in the source is its slot everywhere; maps laid out
  // otherwise are searched by id.
  for (size_t p = 0; p < patches.size(); ++p) {
    HabitatPatch& patch = *patches[p];
    int64_t total = 0;
    for (const PatchEdge& edge : patch.Neighbors) total += edge.BorderLength;
    if (total == 0) continue;
    // Null where the store does not hold the neighbour.
    HabitatPatch* const* neighbors = neighborTargets_.data() + neighborStart_[p];

    SpeciesValues& populations = patch.Populations;
    const SpeciesValues::KeySetPtr& keys = populations.Keys();
    if (keys == nullptr) continue;
    const bool sharedCaps = patch.CarryingCaps.Keys() == keys;
    for (size_t slot = 0; slot < keys->size(); ++slot) {
      double* N = populations.ValueAt(slot);
      if (N == nullptr) continue;
      const std::string& speciesID = (*keys)[slot];
      const double* cap =
          sharedCaps ? patch.CarryingCaps.ValueAt(slot) : patch.CarryingCaps.Value(speciesID);
      const double K = cap == nullptr ? 0 : *cap;
      if (K <= 0 || *N <= 0 || *N / K < kCrowdedShare) continue;

      for (size_t i = 0; i < patch.Neighbors.size(); ++i) {
        HabitatPatch* target = neighbors[i];
        if (target == nullptr) continue;
        const double* targetCap = target->CarryingCaps.Keys() == keys
                                      ? target->CarryingCaps.ValueAt(slot)
                                      : target->CarryingCaps.Value(speciesID);
        if (targetCap == nullptr || *targetCap <= 0) continue;
        const PatchEdge& edge = patch.Neighbors[i];
        const double amount = static_cast<double>(edge.BorderLength) * (*N * kLeavingShare * f) /
                              static_cast<double>(total) * edge.Permeability;
        SpeciesValues& inflows = target->Populations;
        const std::optional<size_t> targetSlot =
            inflows.Keys() == keys ? std::optional<size_t>(slot) : inflows.SlotOf(speciesID);
        if (!targetSlot) continue;  // Cannot happen: the capacity gave it a slot.
        double* inflow = inflows.ValueAt(*targetSlot);
        if (inflow == nullptr) inflow = &inflows.SetAt(*targetSlot, 0);
        moves_.push_back({N, inflow, amount});
        if (eventLog_ != nullptr && amount >= kEventThreshold) {
          remember({&patch, target, &speciesID, amount});
        }
      }
    }
  }

  if (eventLog_ != nullptr) recordEvents();

  // Apply in order. Map entries never move, and none is erased during the
  // pass, so every pointer collected above is still valid.
  for (const Move& move : moves_) {
    *move.from -= move.amount;
    if (*move.from < 0) *move.from = 0;
    *move.to += move.amount;
    if (*move.to < 0) *move.to = 0;
  }
  moves_.clear();
  recorded_.clear();
}

void MigrationEngine::remember(const Recorded& move) {
  const size_t capacity = eventLog_->Capacity();
  if (recorded_.size() < capacity) {
    recorded_.push_back(move);
    return;
  }
  recorded_[recordedNext_] = move;
  recordedNext_ = (recordedNext_ + 1) % capacity;
}

void MigrationEngine::recordEvents() {
  for (size_t k = 0; k < recorded_.size(); ++k) {
    const Recorded& move = recorded_[(recordedNext_ + k) % recorded_.size()];
    store::Event event;
    event.Type = "migration";
    event.WorldTime = 0;
    event.SpeciesID = *move.speciesID;
    event.DataJSON =
        fmt::format("{{\"from\":{},\"to\":{},\"amount\":{:.2f}}}", util::QuoteJson(move.from->ID),
                    util::QuoteJson(move.to->ID), move.amount);
    eventLog_->Push(std::move(event));
  }
}

}  // namespace fernmarch::simulation
