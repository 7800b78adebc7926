/*
 * Works out an entity's chunk column and looks up its tags.
 */
#include "store/eco_entity.h"

#include <algorithm>

#include "util/grid.h"

namespace fernmarch::store {

std::pair<int32_t, int32_t> EcoEntity::ChunkKey() const {
  return {util::BlockToChunk(X), util::BlockToChunk(Z)};
}

bool EcoEntity::HasTag(const std::string& tag) const {
  // The presence test must come first, since dereferencing an absent list is invalid.
  return Tags.has_value() && std::find(Tags->begin(), Tags->end(), tag) != Tags->end();
}

}  // namespace fernmarch::store
