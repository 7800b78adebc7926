#include "bridge/player_registry.h"

#include <mutex>
#include <utility>

namespace fernmarch::bridge {

void PlayerRegistry::Record(std::vector<PlayerInfo> reports) {
  std::unique_lock lock(mu_);
  for (PlayerInfo& report : reports) {
    std::string uid = report.UID;
    players_.insert_or_assign(std::move(uid), std::move(report));
  }
}

std::vector<PlayerInfo> PlayerRegistry::Players() const {
  std::shared_lock lock(mu_);
  std::vector<PlayerInfo> out;
  out.reserve(players_.size());
  for (const auto& [uid, player] : players_) out.push_back(player);
  return out;
}

size_t PlayerRegistry::Count() const {
  std::shared_lock lock(mu_);
  return players_.size();
}

void PlayerRegistry::Clear() {
  std::unordered_map<std::string, PlayerInfo> old;
  {
    std::unique_lock lock(mu_);
    old.swap(players_);
  }
  // The old entries are freed after the lock is released.
}

}  // namespace fernmarch::bridge
