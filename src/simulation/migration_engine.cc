#include "simulation/migration_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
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
  // capacity for when a move into it is applied. Giving every map a slot
  // for each of its capacities first means no map is laid out anew while
  // moves name slots in it.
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
    for (const SpeciesValues::Entry& entry : populations.Entries()) {
      const size_t slot = entry.slot;
      const double N = entry.value;
      const std::string& speciesID = (*keys)[slot];
      const double* cap =
          sharedCaps ? patch.CarryingCaps.ValueAt(slot) : patch.CarryingCaps.Value(speciesID);
      const double K = cap == nullptr ? 0 : *cap;
      if (K <= 0 || N <= 0 || N / K < kCrowdedShare) continue;

      for (size_t i = 0; i < patch.Neighbors.size(); ++i) {
        HabitatPatch* target = neighbors[i];
        if (target == nullptr) continue;
        const double* targetCap = target->CarryingCaps.Keys() == keys
                                      ? target->CarryingCaps.ValueAt(slot)
                                      : target->CarryingCaps.Value(speciesID);
        if (targetCap == nullptr || *targetCap <= 0) continue;
        const PatchEdge& edge = patch.Neighbors[i];
        const double amount = static_cast<double>(edge.BorderLength) * (N * kLeavingShare * f) /
                              static_cast<double>(total) * edge.Permeability;
        const SpeciesValues& inflows = target->Populations;
        const std::optional<size_t> targetSlot =
            inflows.Keys() == keys ? std::optional<size_t>(slot) : inflows.SlotOf(speciesID);
        if (!targetSlot) continue;  // Cannot happen: the capacity gave it a slot.
        moves_.push_back({&patch, slot, target, *targetSlot, amount});
        if (eventLog_ != nullptr && amount >= kEventThreshold) {
          remember({&patch, target, &speciesID, amount});
        }
      }
    }
  }

  if (eventLog_ != nullptr) recordEvents();

  // Apply in order. No map is laid out anew during the pass, so every slot
  // collected above still names its species.
  for (const Move& move : moves_) {
    double* from = move.from->Populations.ValueAt(move.fromSlot);
    *from -= move.amount;
    if (*from < 0) *from = 0;
    double* to = move.to->Populations.ValueAt(move.toSlot);
    if (to == nullptr) to = &move.to->Populations.SetAt(move.toSlot, 0);
    *to += move.amount;
    if (*to < 0) *to = 0;
  }
  moves_.clear();
  recorded_.clear();
}

void PatchCells::BuildLinks() {
  const size_t n = patches.size();
  std::unordered_map<std::string_view, int32_t> indexOf;
  indexOf.reserve(n);
  for (size_t p = 0; p < n; ++p) indexOf.emplace(patches[p]->ID, static_cast<int32_t>(p));
  edgeStart.assign(1, 0);
  edgeTarget.clear();
  edgeBorder.clear();
  edgePermeability.clear();
  borderTotal.assign(n, 0);
  plainEdges = true;
  for (size_t p = 0; p < n; ++p) {
    int64_t total = 0;
    for (const PatchEdge& edge : patches[p]->Neighbors) {
      auto it = indexOf.find(edge.TargetPatchID);
      edgeTarget.push_back(it == indexOf.end() ? -1 : it->second);
      edgeBorder.push_back(static_cast<double>(edge.BorderLength));
      edgePermeability.push_back(edge.Permeability);
      total += edge.BorderLength;
      if (edge.BorderLength < 0 || !(edge.Permeability >= 0 && edge.Permeability <= 1)) {
        plainEdges = false;
      }
    }
    borderTotal[p] = static_cast<double>(total);
    edgeStart.push_back(static_cast<uint32_t>(edgeTarget.size()));
  }
  linkStart.assign(cellSlot.size(), 0);
  links.clear();
  for (size_t p = 0; p < n; ++p) {
    for (uint32_t c = cellStart[p]; c < cellStart[p + 1]; ++c) {
      linkStart[c] = static_cast<uint32_t>(links.size());
      for (uint32_t e = edgeStart[p]; e < edgeStart[p + 1]; ++e) {
        const int32_t q = edgeTarget[e];
        int32_t link = -1;
        if (q >= 0) {
          const auto first = cellSlot.begin() + cellStart[q];
          const auto last = cellSlot.begin() + cellStart[q + 1];
          const auto it = std::lower_bound(first, last, cellSlot[c]);
          if (it != last && *it == cellSlot[c]) link = static_cast<int32_t>(it - cellSlot.begin());
        }
        links.push_back(link);
      }
    }
  }
}

void MigrationEngine::TickCells(double elapsed, const PatchCells& cells) {
  const double f = Clamp(elapsed / 10, 0.1, 3);
  recorded_.clear();
  recordedNext_ = 0;
  const size_t patchCount = cells.patches.size();
  const size_t cellCount = cells.cellSlot.size();
  // delta_ and touched_ are all 0 between passes (each pass clears what it
  // wrote), so only a new size costs a fill.
  if (delta_.size() != cellCount) {
    delta_.assign(cellCount, 0);
    touched_.assign(cellCount, 0);
  }
  patchTouched_.assign(patchCount, 0);
  // Without an edge nothing moves.
  if (cells.edgeTarget.empty()) return;
  // Raw pointers: the byte flags below would otherwise make the compiler
  // reload every vector's data on each store.
  const uint32_t* const slots = cells.cellSlot.data();
  const double* const K = cells.cellK.data();
  const uint32_t* const edgeStart = cells.edgeStart.data();
  const int32_t* const edgeTarget = cells.edgeTarget.data();
  const double* const border = cells.edgeBorder.data();
  const double* const permeability = cells.edgePermeability.data();
  const uint32_t* const linkStart = cells.linkStart.data();
  const int32_t* const links = cells.links.data();
  double* const delta = delta_.data();
  uint8_t* const touched = touched_.data();
  uint8_t* const patchTouched = patchTouched_.data();

  // Sum every cell's moves, from the populations as they stand.
  for (size_t p = 0; p < patchCount; ++p) {
    PrefetchPatchesAhead(*cells.source, p);
    const double total = cells.borderTotal[p];
    if (total == 0) continue;
    const uint32_t edges = edgeStart[p];
    const uint32_t degree = edgeStart[p + 1] - edges;
    uint32_t c = cells.cellStart[p];
    const uint32_t end = cells.cellStart[p + 1];
    for (const SpeciesValues::Entry& entry : cells.patches[p]->Populations.Entries()) {
      while (c < end && slots[c] < entry.slot) ++c;
      if (c == end) break;
      if (slots[c] != entry.slot) continue;  // No capacity: K counts as 0.
      const double N = entry.value;
      if (K[c] <= 0 || N <= 0 || N / K[c] < kCrowdedShare) continue;
      const double leaving = N * kLeavingShare * f;
      const int32_t* link = links + linkStart[c];
      double out = 0;
      bool moved = false;
      for (uint32_t k = 0; k < degree; ++k) {
        const int32_t t = link[k];
        if (t < 0 || K[t] <= 0) continue;
        const double amount = border[edges + k] * leaving / total * permeability[edges + k];
        out += amount;
        moved = true;
        delta[t] += amount;
        touched[t] = 1;
        patchTouched[edgeTarget[edges + k]] = 1;
        if (eventLog_ != nullptr && amount >= kEventThreshold) {
          remember({cells.patches[p], cells.patches[edgeTarget[edges + k]],
                    &(*cells.keys)[entry.slot], amount});
        }
      }
      if (moved) {
        delta[c] -= out;
        touched[c] = 1;
        patchTouched[p] = 1;
      }
    }
  }

  if (eventLog_ != nullptr) recordEvents();

  // Add each cell's sum to its population, giving an entry (from 0) to a
  // cell that a move reached and that had none.
  for (size_t p = 0; p < patchCount; ++p) {
    PrefetchPatchesAhead(*cells.source, p);
    if (!patchTouched[p]) continue;
    SpeciesValues& populations = cells.patches[p]->Populations;
    std::span<SpeciesValues::Entry> current = populations.MutableEntries();
    const uint32_t first = cells.cellStart[p];
    const uint32_t end = cells.cellStart[p + 1];
    bool missing = false;
    size_t i = 0;
    for (uint32_t c = first; c < end; ++c) {
      if (!touched[c]) continue;
      while (i < current.size() && current[i].slot < slots[c]) ++i;
      if (i < current.size() && current[i].slot == slots[c]) {
        current[i].value = std::max(0.0, current[i].value + delta[c]);
      } else {
        missing = true;
      }
    }
    const auto clear = [&] {
      std::fill(delta + first, delta + end, 0.0);
      std::fill(touched + first, touched + end, uint8_t{0});
    };
    if (!missing) {
      clear();
      continue;
    }
    // Merge the new entries in.
    entries_.clear();
    i = 0;
    for (uint32_t c = first; c < end; ++c) {
      if (!touched[c]) continue;
      while (i < current.size() && current[i].slot < slots[c]) entries_.push_back(current[i++]);
      if (i < current.size() && current[i].slot == slots[c]) continue;  // Added above.
      entries_.push_back({slots[c], std::max(0.0, delta[c])});
    }
    while (i < current.size()) entries_.push_back(current[i++]);
    populations.AssignEntries(entries_);
    clear();
  }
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
