#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "simulation/spawn_manager.h"

namespace fernmarch::simulation {

// A spawn handed to the bridge and not yet confirmed.
struct PendingSpawn {
  std::string speciesID;
  std::string patchID;
  std::chrono::system_clock::time_point createdAt;
};

// Spawns of one decision that were decided without a creature record (more
// than the caller could hand out): pending like the others, by count.
struct PendingSpawnBatch {
  int64_t count = 0;
  std::chrono::system_clock::time_point createdAt;
};

// The spawns decided and not yet confirmed: records by creature UUID, indexed
// by patch, and batches of spawns without a record by patch and species. A
// decision reads what one patch has pending at the cost of what that patch
// has, and an expiry pass that finds nothing old enough costs nothing.
//
// Holds its maps and nothing else. Not safe for concurrent use: the engine
// uses it only under its exclusive lock.
class PendingSpawns {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // What one expiry pass removed.
  struct Expired {
    // Records and batched spawns together.
    int64_t count = 0;
    // Distinct patches they were pending in.
    size_t patches = 0;
    // True when the pass removed one record and no batch: `uuid` and
    // `spawn` are that record.
    bool singleRecord = false;
    std::string uuid;
    PendingSpawn spawn;
  };

  // Records the spawn of creature `uuid`, replacing any record of it.
  void Add(const std::string& uuid, PendingSpawn spawn);
  // Records `count` spawns of `speciesID` in `patchID` made without records.
  void AddBatch(const std::string& patchID, const std::string& speciesID, int64_t count,
                TimePoint createdAt);
  // Forgets the record of `uuid`; false when there is none.
  bool Remove(const std::string& uuid);
  // Species id -> spawns pending in `patchID`: its batches, and its records
  // except those `isPresent` (given the UUID and species id) accepts: their
  // creatures count as present.
  PendingCounts CountsFor(const std::string& patchID,
                          const std::function<bool(const std::string& uuid,
                                                   const std::string& speciesID)>& isPresent) const;
  // Removes the records and batches created before `cutoff`.
  Expired ExpireBefore(TimePoint cutoff);
  // Number of records (batches not counted).
  size_t RecordCount() const { return records_.size(); }
  void Clear();

 private:
  void noteCreated(TimePoint createdAt);

  std::unordered_map<std::string, PendingSpawn> records_;
  // Patch id -> UUIDs of its records; no empty sets.
  std::unordered_map<std::string, std::unordered_set<std::string>> recordsByPatch_;
  // (patch id, species id) -> batches, oldest first; no empty lists.
  std::map<std::pair<std::string, std::string>, std::deque<PendingSpawnBatch>> batches_;
  // Every record and batch was created at this time or later (a lower
  // bound, made exact by each expiry pass that removes something); none
  // when there is neither.
  std::optional<TimePoint> oldest_;
};

}  // namespace fernmarch::simulation
