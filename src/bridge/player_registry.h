#pragma once

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace fernmarch::bridge {

// Last known position of one player.
struct PlayerInfo {
  std::string UID;
  std::string Name;
  double X = 0, Y = 0, Z = 0;  // Blocks.
  std::string GameMode;

  bool operator==(const PlayerInfo&) const = default;
};

// Owns the last report of every player the bridge has reported, keyed by
// UID. A player missing from later reports keeps its entry; only Clear (a
// world change) removes players.
//
// Safe for concurrent use; reads hand out copies. One reader-writer lock
// guards the map: Record and Clear hold it exclusively, reads share it. The
// registry calls out to nothing while holding it.
class PlayerRegistry {
 public:
  PlayerRegistry() = default;
  PlayerRegistry(const PlayerRegistry&) = delete;
  PlayerRegistry& operator=(const PlayerRegistry&) = delete;

  // Stores each report under its UID, in order, replacing the earlier entry
  // of that UID (of two reports of one UID the later wins). All reports of
  // one call are stored under one hold of the lock.
  void Record(std::vector<PlayerInfo> reports);

  // Copies of every player's last report, in no fixed order.
  std::vector<PlayerInfo> Players() const;

  // Number of players known.
  size_t Count() const;

  // Forgets every player.
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PlayerInfo> players_;  // Guarded by mu_.
};

}  // namespace fernmarch::bridge
