#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "simulation/habitat_patch.h"

namespace fernmarch::simulation {

// The births and old-age deaths of the lifecycle passes that the game has not
// been told about yet: the entity sync hands newborns standing in loaded
// chunks to the game and despawns creatures that died in loaded ones. Each
// notice is the creature's UUID and the chunk it stood in at the time.
//
// Safe for concurrent use; mu_ guards both queues and is never held while
// calling out. The engine adds notices under its own lock (engine lock
// first, then this one). Each queue keeps at most kMaxNotices, dropping the
// oldest beyond: a creature born then is still stored and reaches the game
// when its chunk next loads.
class LifecycleNotices {
 public:
  struct Notice {
    std::string uuid;
    ChunkPos chunk;
  };
  // Everything queued, oldest first.
  struct Batch {
    std::vector<Notice> births;
    std::vector<Notice> deaths;
  };

  static constexpr size_t kMaxNotices = 100000;

  LifecycleNotices() = default;
  LifecycleNotices(const LifecycleNotices&) = delete;
  LifecycleNotices& operator=(const LifecycleNotices&) = delete;

  // Queues a newborn / a creature that died of old age.
  void AddBirth(std::string uuid, ChunkPos chunk);
  void AddDeath(std::string uuid, ChunkPos chunk);
  // Hands out and forgets every queued notice: each is handed out once.
  Batch TakeAll();
  // Queues births taken but not handed to the game after all, ahead of any
  // queued since, in the order given.
  void ReturnBirths(std::vector<Notice> births);
  // Forgets the queued births of these creatures (the game was given them
  // another way).
  void ForgetBirths(const std::unordered_set<std::string>& uuids);
  // Numbers of queued births and deaths.
  size_t BirthCount() const;
  size_t DeathCount() const;
  // Forgets everything.
  void Clear();

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<Notice> births_;
  std::deque<Notice> deaths_;
};

}  // namespace fernmarch::simulation
