/*
 * Keeps one double behind a shared mutex: readers overlap, a write excludes them.
 */
#include "world/clock.h"

#include <mutex>

namespace fernmarch::world {

void Clock::SetWorldTime(double t) {
  std::unique_lock lock(mu_);
  worldTime_ = t;
}

double Clock::WorldTime() const {
  std::shared_lock lock(mu_);
  return worldTime_;
}

}  // namespace fernmarch::world
