#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace fernmarch::bridge {

// The game calendar as the last heartbeat reported it.
struct Calendar {
  int32_t year = 0, month = 0, dayOfMonth = 0;
  float hourOfDay = 0;
};

// What the service knows of the connected game world: its identity and spawn
// point from the last handshake, its calendar from the last heartbeat. All
// start empty or 0 and are kept across world changes until a handshake or
// heartbeat replaces them.
//
// Safe for concurrent use: mu_ guards every field; each call reads or writes
// under one hold of it, so a reader never sees half of an update, and
// nothing else is called while it is held.
class WorldIdentity {
 public:
  WorldIdentity() = default;
  WorldIdentity(const WorldIdentity&) = delete;
  WorldIdentity& operator=(const WorldIdentity&) = delete;

  // Records the identity and spawn point a handshake announced and returns
  // the identity held before (empty until the first handshake).
  std::string Connect(std::string serverId, double spawnX, double spawnZ);
  // The identity from the last handshake; empty before the first.
  std::string ServerId() const;
  // The world spawn point (x, z) from the last handshake, in blocks.
  std::pair<double, double> SpawnOffset() const;

  // Records the calendar a heartbeat reported.
  void SetCalendar(Calendar calendar);
  // The calendar from the last heartbeat.
  Calendar CalendarDate() const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string serverId_;
  double spawnX_ = 0, spawnZ_ = 0;
  Calendar calendar_;
};

}  // namespace fernmarch::bridge
