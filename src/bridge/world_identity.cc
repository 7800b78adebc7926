/*
 * Stores and returns the world's identity, spawn point and calendar, each call working on copies
 * under one lock.
 */
#include "bridge/world_identity.h"

namespace fernmarch::bridge {

std::string WorldIdentity::Connect(std::string serverId, double spawnX, double spawnZ) {
  std::lock_guard lock(mu_);
  spawnX_ = spawnX;
  spawnZ_ = spawnZ;
  // The exchange happens under the same lock as the spawn update, so concurrent handshakes each
  // get back the identity they replaced.
  return std::exchange(serverId_, std::move(serverId));
}

std::string WorldIdentity::ServerId() const {
  std::lock_guard lock(mu_);
  return serverId_;
}

std::pair<double, double> WorldIdentity::SpawnOffset() const {
  std::lock_guard lock(mu_);
  return {spawnX_, spawnZ_};
}

void WorldIdentity::SetCalendar(Calendar calendar) {
  std::lock_guard lock(mu_);
  calendar_ = calendar;
}

Calendar WorldIdentity::CalendarDate() const {
  std::lock_guard lock(mu_);
  return calendar_;
}

}  // namespace fernmarch::bridge
