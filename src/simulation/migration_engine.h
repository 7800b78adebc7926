#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"

namespace fernmarch::store {
class EventLog;
}  // namespace fernmarch::store

namespace fernmarch::simulation {

// The patches of one store snapshot with their capacities laid out flat, as
// the simulation tick keeps them: patch p owns cells cellStart[p] to
// cellStart[p + 1] - 1, one per CarryingCaps entry in entry order, each with
// the entry's slot in `keys` and its value in cellK (kept only when some
// patch has an edge: TickCells reads it only then). edgeStart and the edge
// arrays do the same for each patch's Neighbors (target -1 where the
// snapshot lacks it), and links[linkStart[c] + k] is, for cell c and edge k
// of its patch, the target's cell of the same species (-1 if it has none).
// Built by the tick; read by MigrationEngine::TickCells.
struct PatchCells {
  SpeciesValues::KeySetPtr keys;
  PatchStore::PatchList source;  // What `patches` points into.
  std::vector<HabitatPatch*> patches;
  std::vector<uint32_t> cellStart;  // patches.size() + 1 entries.
  std::vector<uint32_t> cellSlot;
  std::vector<double> cellK;
  std::vector<uint32_t> edgeStart;  // patches.size() + 1 entries.
  std::vector<int32_t> edgeTarget;
  std::vector<double> edgeBorder;
  std::vector<double> edgePermeability;
  std::vector<double> borderTotal;  // Per patch: the sum of its borders.
  std::vector<uint32_t> linkStart;  // Per cell.
  std::vector<int32_t> links;
  // Every border is at least 0 and every permeability within 0 to 1, so no
  // population can fall below 0 in a pass: each loses at most 15 %.
  bool plainEdges = true;

  // Fills the edge and link arrays from the patches and cells.
  void BuildLinks();
};

// Moves animals out of crowded patches into their neighbours. A species at
// 70 % of its capacity or more in a patch sends up to 5 % x f of its
// population across the patch's borders, f being the hours since the last
// pass divided by 10 and limited to 0.1 to 3. Each border takes its share of
// that by length, times its permeability; borders to neighbours without
// capacity for the species take nothing. Moves of half an animal or more are
// recorded as "migration" events in the event log (never persisted, never
// sent to the bridge).
//
// Owns nothing but scratch space; the patch store and the event log are
// shared. Used only under the engine's exclusive lock, which guards the patch
// populations it changes; the patch store and the event log are reached
// through their own locked methods.
class MigrationEngine {
 public:
  // `eventLog` may be null: nothing is recorded then. Both must outlive the
  // migration engine.
  MigrationEngine(PatchStore& patchStore, store::EventLog* eventLog);
  MigrationEngine(const MigrationEngine&) = delete;
  MigrationEngine& operator=(const MigrationEngine&) = delete;

  // One migration pass; `elapsed` is the world time in hours since the
  // previous pass. Every move is computed from the populations as they stand
  // when the pass starts, then applied in turn; no population drops below 0.
  // Neighbours the store no longer holds are skipped, but their border still
  // counts, so a patch with fewer open borders loses fewer animals.
  void Tick(double elapsed);
  // The same pass over `patches`, the store's Snapshot as the caller's tick
  // took it. A neighbour missing from it counts as one the store no longer
  // holds; one removed from the store since still takes its share in this
  // pass, as a source removed since still gives. Neighbours are looked up
  // once per snapshot, so passes over an unchanged store look up nothing.
  void Tick(double elapsed, const PatchStore::PatchList& patches);
  // The same pass over `cells`, the tick's flat layout of the same
  // snapshot, whose CarryingCaps entries (and keys) every patch must still
  // match and whose edges must be plain. Each cell's moves are summed and
  // added once, instead of one by one: the results agree with Tick to the
  // last bits of rounding. Allocates only when the cells grew.
  void TickCells(double elapsed, const PatchCells& cells);
  // After TickCells, until the next pass: by index in its cells' patches,
  // whether it changed that patch's Populations (1) or not (0).
  const std::vector<uint8_t>& ChangedPatches() const { return patchTouched_; }

 private:
  // A move of animals of one species between two patches, collected before
  // any is applied: the source's entry loses `amount`, then the target's
  // gains it (created at 0 first when it has none). Each side is a patch and
  // the species' slot in that patch's Populations keys; every map is given
  // those slots before the pass, so none is laid out anew during it.
  struct Move {
    HabitatPatch* from = nullptr;
    size_t fromSlot = 0;
    HabitatPatch* to = nullptr;
    size_t toSlot = 0;
    double amount = 0;
  };
  // A move of at least half an animal, to be recorded as an event.
  struct Recorded {
    const HabitatPatch* from = nullptr;
    const HabitatPatch* to = nullptr;
    const std::string* speciesID = nullptr;
    double amount = 0;
  };

  // Keeps `move` for its event. Only the newest eventLog_->Capacity() moves
  // are kept: the log would overwrite the older ones within this same pass.
  void remember(const Recorded& move);
  // Pushes the kept moves' events to the log, oldest first.
  void recordEvents();
  // Fills the neighbour lists for `patches` unless they are already its.
  void resolveNeighbors(const PatchStore::PatchList& patches);

  // Constant after construction.
  PatchStore& patchStore_;
  store::EventLog* const eventLog_;

  // Scratch space of one pass, kept to reuse its allocations; meaningful only
  // during Tick, and guarded, like every caller, by the engine's lock.
  std::vector<Move> moves_;
  // A ring of the newest moves to record; recordedNext_ is the slot the next
  // one overwrites once the ring is full.
  std::vector<Recorded> recorded_;
  size_t recordedNext_ = 0;
  // The neighbours of every patch of resolvedFor_, in its order: those of
  // patch p are neighborTargets_[neighborStart_[p] ...], one per edge, null
  // where the snapshot lacks the target. resolvedFor_ keeps them alive.
  PatchStore::PatchList resolvedFor_;
  std::vector<size_t> neighborStart_;
  std::vector<HabitatPatch*> neighborTargets_;
  // Scratch of TickCells, by cell: the summed change and whether a move
  // reached it; and by patch, whether any cell of it was reached (kept
  // after the pass for ChangedPatches).
  std::vector<double> delta_;
  std::vector<uint8_t> touched_;
  std::vector<uint8_t> patchTouched_;
  std::vector<SpeciesValues::Entry> entries_;
};

}  // namespace fernmarch::simulation
