#pragma once

#include <map>
#include <string>

namespace fernmarch::simulation {

// Walks one of a patch's species-keyed maps (Populations, CarryingCaps,
// HuntingPressure) in key order while its caller asks for species ids in
// ascending order, so that each lookup moves a step or two along the map
// instead of searching the tree from its root. The loops of the simulation
// tick visit the species sorted by id and use one cursor per map.
//
// Does not own the map. Entries it hands out stay valid until they are
// erased (std::map never moves its nodes). Not safe for concurrent use; the
// maps it walks are guarded by the engine's lock.
class SpeciesMapCursor {
 public:
  using Map = std::map<std::string, double>;

  explicit SpeciesMapCursor(Map& map) : map_(&map), it_(map.begin()) {}

  // Moves to `id` and returns its entry, or null when the map has none. An
  // id that sorts before the one of the previous call is reported as absent.
  double* Seek(const std::string& id) {
    found_ = false;
    while (it_ != map_->end()) {
      const int order = it_->first.compare(id);
      if (order < 0) {
        ++it_;
        continue;
      }
      found_ = order == 0;
      break;
    }
    return found_ ? &it_->second : nullptr;
  }

  // After a Seek(id) that found nothing: inserts the entry at the cursor and
  // returns it. (An entry that exists after all is returned unchanged.)
  double& Insert(const std::string& id, double value) {
    it_ = map_->emplace_hint(it_, id, value);
    found_ = true;
    return it_->second;
  }

  // Seeks `id` and sets its entry to `value`, creating it if needed.
  double& Set(const std::string& id, double value) {
    if (double* entry = Seek(id)) {
      *entry = value;
      return *entry;
    }
    return Insert(id, value);
  }

  // After a Seek that found its entry: removes it. Otherwise does nothing.
  void Erase() {
    if (!found_) return;
    it_ = map_->erase(it_);
    found_ = false;
  }

 private:
  Map* map_;
  Map::iterator it_;
  // Whether it_ is the entry of the last Seek.
  bool found_ = false;
};

}  // namespace fernmarch::simulation
