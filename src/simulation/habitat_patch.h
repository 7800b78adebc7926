#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "simulation/habitat_type.h"
#include "simulation/species_values.h"

namespace fernmarch::simulation {

// A chunk position (chunk x, chunk z), as EcoEntity::ChunkKey gives it.
using ChunkPos = std::pair<int32_t, int32_t>;

// A link from a patch to an adjacent patch. Stored as JSON under these names.
struct PatchEdge {
  std::string TargetPatchID;
  // Number of chunk sides the two patches share.
  int BorderLength = 0;
  // 0.1 to 1: how easily animals cross.
  double Permeability = 0;

  friend bool operator==(const PatchEdge&, const PatchEdge&) = default;
};

// A connected group of chunks of one habitat type, the unit of the abstract
// simulation.
//
// Once stored in the PatchStore, ID, HabitatType, Chunks, the averages and
// Neighbors are never changed; Populations, CarryingCaps, HuntingPressure and
// LastTickTime are changed, and may only be read, under the engine's lock.
struct HabitatPatch {
  // "patch-" and a decimal number of at least four digits ("patch-0007");
  // empty until the store or the builder assigns one.
  std::string ID;
  simulation::HabitatType HabitatType;
  // Every chunk belongs to at most one stored patch.
  std::vector<ChunkPos> Chunks;
  float AvgTemperature = 0;  // Degrees Celsius.
  float AvgRainfall = 0;     // 0 to 1.
  float AvgForest = 0;       // 0 to 1.
  // Species id -> population; a species absent has none. The tick keeps
  // entries only for species that live in the patch (and leaves those of
  // unregistered species alone).
  SpeciesValues Populations;
  // Species id -> carrying capacity from the latest tick: one entry per
  // registered species that can live in the patch (capacity above 0), so a
  // patch costs what lives in it, not what is registered.
  SpeciesValues CarryingCaps;
  // Species id -> pressure from player kills; 0 or absent means none.
  SpeciesValues HuntingPressure;
  // Adjacent patches, longest shared border first.
  std::vector<PatchEdge> Neighbors;
  // Never changed by the simulation; 0 for new patches.
  double ExploredFraction = 0;
  // World time at which the tick last saw the patch; 0 if never.
  double LastTickTime = 0;

  // The number of chunks.
  int Area() const { return static_cast<int>(Chunks.size()); }

  friend bool operator==(const HabitatPatch&, const HabitatPatch&) = default;
};

// A stored patch as the PatchStore hands it out: the stored record itself.
using HabitatPatchPtr = std::shared_ptr<HabitatPatch>;

// Hints for passes over many patches, which lie scattered over the heap:
// ask the memory for patch i + 8's record and patch i + 4's Populations and
// CarryingCaps entries while working on patch i. Reading only; no effect on
// results.
inline void PrefetchPatchesAhead(const std::vector<HabitatPatchPtr>& patches, size_t i) {
  constexpr size_t kRecordsAhead = 8;
  constexpr size_t kEntriesAhead = 4;
  if (i + kRecordsAhead < patches.size()) {
    const char* record = reinterpret_cast<const char*>(patches[i + kRecordsAhead].get());
    for (size_t offset = 0; offset < sizeof(HabitatPatch); offset += 64) {
      __builtin_prefetch(record + offset);
    }
  }
  if (i + kEntriesAhead < patches.size()) {
    const HabitatPatch& ahead = *patches[i + kEntriesAhead];
    for (const SpeciesValues* map : {&ahead.Populations, &ahead.CarryingCaps}) {
      const char* entries = reinterpret_cast<const char*>(map->Entries().data());
      const size_t bytes = map->Entries().size_bytes();
      for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(entries + offset);
    }
  }
}

// The number in a patch id, read as scanf reads "patch-%d": the literal
// prefix "patch-", optional blanks, an optional sign and at least one decimal
// digit (leading zeros allowed); anything after the digits is ignored. None
// for ids of another form and for numbers beyond the 64-bit range.
std::optional<int64_t> ScanPatchNumber(std::string_view id);

// "patch-%04d" of `number`: patch-0001, patch-0042, patch-10000.
std::string FormatPatchID(int64_t number);

}  // namespace fernmarch::simulation
