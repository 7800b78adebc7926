/*
 * Holds a set of villages that is swapped whole under the exclusive lock, so a reader sees either
 * the old set or the new one, never a mix.
 */
#include "store/settlement_store.h"

#include <mutex>
#include <utility>

namespace fernmarch::store {

void SettlementStore::ReplaceAll(std::vector<Settlement> settlements) {
  // Filled before the lock is taken and declared ahead of it, so the old villages it holds after
  // the swap are freed once the lock is released.
  std::unordered_map<std::string, Settlement> replacement;
  replacement.reserve(settlements.size());
  for (Settlement& settlement : settlements) {
    std::string key = settlement.VillageID;
    replacement.insert_or_assign(std::move(key), std::move(settlement));
  }
  std::unique_lock lock(mu_);
  settlements_.swap(replacement);
}

std::vector<Settlement> SettlementStore::All() const {
  std::vector<Settlement> out;
  std::shared_lock lock(mu_);
  out.reserve(settlements_.size());
  for (const auto& [id, settlement] : settlements_) out.push_back(settlement);
  return out;
}

size_t SettlementStore::Count() const {
  std::shared_lock lock(mu_);
  return settlements_.size();
}

void SettlementStore::Clear() {
  std::unordered_map<std::string, Settlement> empty;
  std::unique_lock lock(mu_);
  settlements_.swap(empty);
}

}  // namespace fernmarch::store
