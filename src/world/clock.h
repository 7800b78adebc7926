#pragma once

#include <shared_mutex>

namespace fernmarch::world {

// The game's current world time, in in-game hours, as the bridge last
// reported it.
//
// Safe for concurrent use.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Replaces the world time.
  void SetWorldTime(double t);
  // The last time set; 0 for a clock that was never set.
  double WorldTime() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  double worldTime_ = 0;
};

}  // namespace fernmarch::world
