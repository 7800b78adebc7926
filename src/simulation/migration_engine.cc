#include "simulation/migration_engine.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "simulation/patch_store.h"
#include "simulation/population.h"
#include "simulation/species_map_cursor.h"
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

unsigned Hex(std::string_view digits) {
  unsigned value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return value;
}

// `s` as a double-quoted string that is both the %q form of `s` and valid
// JSON. %q already escapes quotes, backslashes and every non-printable
// character; only the escapes that JSON lacks are rewritten: \a and \v, \xNN
// (an ASCII control as \u00NN, a byte that is not UTF-8 as U+FFFD) and
// \UNNNNNNNN (as a surrogate pair).
std::string JsonQuote(std::string_view s) {
  const std::string quoted = util::Quote(s);
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
      out.push_back(quoted[i]);
      continue;
    }
    const char kind = quoted[i + 1];
    if (kind == 'a' || kind == 'v') {
      out += kind == 'a' ? "\\u0007" : "\\u000b";
      ++i;
    } else if (kind == 'x' && i + 3 < quoted.size()) {
      const unsigned byte = Hex(std::string_view(quoted).substr(i + 2, 2));
      out += byte < 0x80 ? fmt::format("\\u{:04x}", byte) : std::string("\\ufffd");
      i += 3;
    } else if (kind == 'U' && i + 9 < quoted.size()) {
      const unsigned cp = Hex(std::string_view(quoted).substr(i + 2, 8)) - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
      i += 9;
    } else {
      out.push_back('\\');
      out.push_back(kind);
      ++i;
    }
  }
  return out;
}

}  // namespace

MigrationEngine::MigrationEngine(PatchStore& patchStore, store::EventLog* eventLog)
    : patchStore_(patchStore), eventLog_(eventLog) {}

void MigrationEngine::Tick(double elapsed) { Tick(elapsed, patchStore_.All()); }

void MigrationEngine::Tick(double elapsed, const std::vector<HabitatPatchPtr>& patches) {
  const double f = Clamp(elapsed / 10, 0.1, 3);
  moves_.clear();
  recorded_.clear();
  recordedNext_ = 0;
  targets_.clear();

  // Collect every move from the populations as they stand; nothing changes
  // until all are known. Each patch's species are visited in key order, so
  // one cursor per map and neighbour finds their entries.
  struct Neighbor {
    HabitatPatch* patch;  // Null when the store no longer holds it.
    SpeciesMapCursor capacities;
    SpeciesMapCursor populations;
  };
  std::vector<Neighbor> neighbors;
  SpeciesMapCursor::Map none;  // Walked by the cursors of missing neighbours.
  for (const HabitatPatchPtr& patch : patches) {
    int64_t total = 0;
    for (const PatchEdge& edge : patch->Neighbors) total += edge.BorderLength;
    if (total == 0) continue;

    bool resolved = false;
    SpeciesMapCursor capacities(patch->CarryingCaps);
    for (auto& [speciesID, N] : patch->Populations) {
      const double* cap = capacities.Seek(speciesID);
      const double K = cap == nullptr ? 0 : *cap;
      if (K <= 0 || N <= 0 || N / K < kCrowdedShare) continue;

      // The neighbours are looked up once per patch, when a species first
      // needs them.
      if (!resolved) {
        neighbors.clear();
        for (const PatchEdge& edge : patch->Neighbors) {
          HabitatPatchPtr target = patchStore_.Get(edge.TargetPatchID);
          HabitatPatch* raw = target.get();
          if (raw == nullptr) {
            neighbors.push_back({nullptr, SpeciesMapCursor(none), SpeciesMapCursor(none)});
            continue;
          }
          targets_.push_back(std::move(target));
          neighbors.push_back(
              {raw, SpeciesMapCursor(raw->CarryingCaps), SpeciesMapCursor(raw->Populations)});
        }
        resolved = true;
      }

      for (size_t i = 0; i < patch->Neighbors.size(); ++i) {
        Neighbor& target = neighbors[i];
        if (target.patch == nullptr) continue;
        const double* targetCap = target.capacities.Seek(speciesID);
        if (targetCap == nullptr || *targetCap <= 0) continue;
        const PatchEdge& edge = patch->Neighbors[i];
        const double amount = static_cast<double>(edge.BorderLength) * (N * kLeavingShare * f) /
                              static_cast<double>(total) * edge.Permeability;
        double* inflow = target.populations.Seek(speciesID);
        if (inflow == nullptr) inflow = &target.populations.Insert(speciesID, 0);
        moves_.push_back({&N, inflow, amount});
        if (eventLog_ != nullptr && amount >= kEventThreshold) {
          remember({patch.get(), target.patch, &speciesID, amount});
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
  targets_.clear();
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
    event.DataJSON = fmt::format("{{\"from\":{},\"to\":{},\"amount\":{:.2f}}}",
                                 JsonQuote(move.from->ID), JsonQuote(move.to->ID), move.amount);
    eventLog_->Push(std::move(event));
  }
}

}  // namespace fernmarch::simulation
