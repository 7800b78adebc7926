#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/settlement.h"

namespace fernmarch::store {

// Owns the mirrored villages, keyed by VillageID; every settlement sync
// replaces them as a whole.
//
// Safe for concurrent use; reads hand out copies. Lists come back in no fixed
// order.
class SettlementStore {
 public:
  SettlementStore() = default;
  SettlementStore(const SettlementStore&) = delete;
  SettlementStore& operator=(const SettlementStore&) = delete;

  // Replaces the whole contents with `settlements`, keyed by VillageID; of
  // several with one id the later wins. A village not listed is gone.
  void ReplaceAll(std::vector<Settlement> settlements);

  // Copies of all settlements.
  std::vector<Settlement> All() const;

  // Number of settlements.
  size_t Count() const;

  // Removes every settlement.
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::unordered_map<std::string, Settlement> settlements_;
};

}  // namespace fernmarch::store
