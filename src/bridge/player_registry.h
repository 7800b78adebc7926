#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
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
// UID. A player missing from later reports keeps its entry until Clear (a
// world change) or until the registry is full.
//
// Bounded: at most `maxPlayers` entries (default 10,000) of at most
// `maxBytes` bytes together (default 4 MiB; an entry counts its three texts
// and kEntryOverheadBytes). A report that would pass either bound first
// forgets the players reported longest ago; a single report larger than
// `maxBytes` on its own is not stored.
//
// Safe for concurrent use; reads hand out copies. One reader-writer lock
// guards the map and the report order: Record and Clear hold it
// exclusively, reads share it. The registry calls out to nothing while
// holding it.
class PlayerRegistry {
 public:
  struct Limits {
    size_t maxPlayers = 10000;
    size_t maxBytes = size_t{4} << 20;
  };
  // What an entry counts beyond its texts.
  static constexpr size_t kEntryOverheadBytes = 64;

  PlayerRegistry();
  explicit PlayerRegistry(Limits limits);
  PlayerRegistry(const PlayerRegistry&) = delete;
  PlayerRegistry& operator=(const PlayerRegistry&) = delete;

  // Stores each report under its UID, in order, replacing the earlier entry
  // of that UID (of two reports of one UID the later wins) and making it the
  // most recent. All reports of one call are stored under one hold of the
  // lock. Tells how many players were forgotten to keep within the bounds
  // (reports too large to store included), and whether this is the first
  // call since construction or Clear that forgot any.
  struct RecordOutcome {
    size_t forgotten = 0;
    bool firstAtBound = false;
  };
  RecordOutcome Record(std::vector<PlayerInfo> reports);

  // Copies of every player's last report, in no fixed order.
  std::vector<PlayerInfo> Players() const;

  // Number of players known.
  size_t Count() const;
  // Bytes the known players count for (see the class comment).
  size_t Bytes() const;

  // Forgets every player.
  void Clear();

 private:
  struct Entry {
    PlayerInfo info;
    std::list<std::string>::iterator order;  // Its place in order_.
  };
  static size_t entryBytes(const PlayerInfo& info);

  // Constant after construction.
  const Limits limits_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Entry> players_;
  std::list<std::string> order_;  // UIDs, the one reported longest ago first.
  size_t bytes_ = 0;
  bool boundReached_ = false;
};

}  // namespace fernmarch::bridge
