/*
 * Keeps players in a hash map and their UIDs in a list ordered by last report; each map entry
 * holds an iterator to its list node, so a player can be moved or dropped without a search.
 * Record, the only method that adds entries, must change the map, the list and bytes_ together.
 */
#include "bridge/player_registry.h"

#include <iterator>
#include <mutex>
#include <utility>

namespace fernmarch::bridge {

PlayerRegistry::PlayerRegistry() : PlayerRegistry(Limits{}) {}
PlayerRegistry::PlayerRegistry(Limits limits) : limits_(limits) {}

size_t PlayerRegistry::entryBytes(const PlayerInfo& info) {
  return info.UID.size() + info.Name.size() + info.GameMode.size() + kEntryOverheadBytes;
}

PlayerRegistry::RecordOutcome PlayerRegistry::Record(std::vector<PlayerInfo> reports) {
  size_t forgotten = 0;
  std::unique_lock lock(mu_);
  for (PlayerInfo& report : reports) {
    const size_t bytes = entryBytes(report);
    auto it = players_.find(report.UID);
    if (it != players_.end()) {
      // Subtracts the size of the stored entry, since the new report's texts may differ in length.
      bytes_ -= entryBytes(it->second.info);
      order_.erase(it->second.order);
      players_.erase(it);
    }
    // The player's earlier entry is already gone here, so an oversized report leaves the player
    // unknown instead of keeping the old position.
    if (bytes > limits_.maxBytes || limits_.maxPlayers == 0) {
      ++forgotten;
      continue;
    }
    // With room for two players and A, B held, a report of C drops A; had A been reported again
    // first, B would go.
    while (!order_.empty() &&
           (players_.size() >= limits_.maxPlayers || bytes_ + bytes > limits_.maxBytes)) {
      auto oldest = players_.find(order_.front());
      bytes_ -= entryBytes(oldest->second.info);
      players_.erase(oldest);
      order_.pop_front();
      ++forgotten;
    }
    order_.push_back(report.UID);
    // Copied first because the report is moved into the entry by the same call that takes the key.
    std::string uid = report.UID;
    players_.emplace(std::move(uid), Entry{std::move(report), std::prev(order_.end())});
    bytes_ += bytes;
  }
  RecordOutcome outcome{.forgotten = forgotten};
  if (forgotten > 0 && !boundReached_) outcome.firstAtBound = boundReached_ = true;
  return outcome;
}

std::vector<PlayerInfo> PlayerRegistry::Players() const {
  std::shared_lock lock(mu_);
  std::vector<PlayerInfo> out;
  out.reserve(players_.size());
  for (const auto& [uid, entry] : players_) out.push_back(entry.info);
  return out;
}

size_t PlayerRegistry::Count() const {
  std::shared_lock lock(mu_);
  return players_.size();
}

size_t PlayerRegistry::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

void PlayerRegistry::Clear() {
  std::unordered_map<std::string, Entry> old;
  std::list<std::string> oldOrder;
  {
    std::unique_lock lock(mu_);
    old.swap(players_);
    oldOrder.swap(order_);
    bytes_ = 0;
    boundReached_ = false;
  }
  // The old entries are freed after the lock is released.
}

}  // namespace fernmarch::bridge
