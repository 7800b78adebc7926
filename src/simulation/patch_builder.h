#pragma once

#include <mutex>
#include <vector>

#include "simulation/habitat_patch.h"
#include "util/status.h"

namespace fernmarch::world {
class ClimateRegionStore;
}  // namespace fernmarch::world

namespace fernmarch::simulation {

class PatchStore;

// Grows habitat patches from climate maps. For a climate region it classifies
// the chunks of that region and of its eight neighbours, grows 4-connected
// patches of one habitat type over the chunks no stored patch holds, splits
// patches of more than 256 chunks, lets adjacent patches absorb those of 15
// chunks or fewer (or drops them), links the new patches to each other and
// adds them to the patch store. It owns nothing but its build mutex; the
// stores are shared and must outlive it.
//
// Safe for concurrent use. Builds are serialised: OnRegionReceived holds
// buildMu_ from its first step to its last, so two builds never interleave
// and never claim the same free chunk. The stores are reached only through
// their own methods; the builder never takes the engine's lock.
//
// Contract with the simulation tick, which may run at the same time: a build
// never changes a stored patch. Of stored patches it reads only ID and Chunks,
// which are fixed once stored; it replaces patches by removing them
// (PatchStore::Remove) and adding new, fully built ones (PatchStore::Add)
// which it never touches again. So a tick or a reader may see a region half
// rebuilt (old patches gone, new ones not yet added); a tick that still holds
// a removed patch keeps a valid record (HabitatPatchPtr) and its changes to
// it are lost with the patch; the new patches appear in the next All(); and
// neighbour lists of older patches may name removed ids, which readers skip.
//
// Pixels are taken in the order of collection (climate regions dx -1..1,
// then dz -1..1; within a region rows of z, then x), so a build over the same
// climate and the same stored patches always gives the same patches in the
// same order, hence the same ids and tie-breaks.
//
// A stored climate region without exactly 256 pixels is treated as absent.
class PatchBuilder {
 public:
  static constexpr int kMaxPatchArea = 256;  // Larger grown patches are split.
  static constexpr int kMinPatchArea = 16;   // Smaller ones are absorbed or dropped.

  PatchBuilder(PatchStore& patchStore, const world::ClimateRegionStore& climateStore);
  PatchBuilder(const PatchBuilder&) = delete;
  PatchBuilder& operator=(const PatchBuilder&) = delete;

  // Rebuilds the patches of climate region (regionX, regionZ) from the stored
  // climate maps. Does nothing when all 256 chunks of the region are held by
  // patches, or when neither the region nor a neighbour has a climate map.
  // Otherwise removes every patch holding a chunk of the region (whole, with
  // its populations) and adds the new patches, named patch-%04d in order.
  // Fails with InvalidArgument, changing nothing, for a region whose chunks
  // lie outside the int32 chunk grid, and with ResourceExhausted when patch
  // ids run out (the region's old patches are then already removed).
  util::Status OnRegionReceived(int regionX, int regionZ);

 private:
  struct PixelMap;  // The classified chunks of one build (in the .cc).

  // Classifies the pixels of the region and its eight neighbours.
  PixelMap collectPixels(int regionX, int regionZ) const;
  // Removes every stored patch holding one of the region's 256 chunks.
  void clearRegionChunks(int regionX, int regionZ);
  // Grows one patch per 4-connected group of free chunks of one type, in the
  // order of the groups' first pixels.
  std::vector<HabitatPatch> floodFill(const PixelMap& pixels) const;

  // Constant after construction
  PatchStore& patchStore_;
  const world::ClimateRegionStore& climateStore_;

  // Held for a whole build; guards no data, only the order of builds.
  std::mutex buildMu_;
};

}  // namespace fernmarch::simulation
