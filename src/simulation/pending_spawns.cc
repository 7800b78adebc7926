/*
 * Keeps unconfirmed spawns as single records and as counted batches, so that one patch's pending
 * numbers can be read without visiting the others. Records are stored by UUID and mirrored in an
 * index of UUIDs per patch. Add, Remove and ExpireBefore update both together, and their unchecked
 * index lookups depend on that agreement. A lower bound on the creation times lets ExpireBefore
 * return early.
 */
#include "simulation/pending_spawns.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace fernmarch::simulation {

// Only lowers the bound. Remove does not raise it again, so it may lie before the oldest entry
// left; the next full expiry pass makes it exact.
void PendingSpawns::noteCreated(TimePoint createdAt) {
  if (!oldest_.has_value() || createdAt < *oldest_) oldest_ = createdAt;
}

void PendingSpawns::Add(const std::string& uuid, PendingSpawn spawn) {
  noteCreated(spawn.createdAt);
  auto [it, inserted] = records_.try_emplace(uuid);
  if (!inserted && it->second.patchID != spawn.patchID) {
    auto patch = recordsByPatch_.find(it->second.patchID);
    patch->second.erase(uuid);
    if (patch->second.empty()) recordsByPatch_.erase(patch);
  }
  // Reads the patch ID before the next statement moves `spawn` away.
  recordsByPatch_[spawn.patchID].insert(uuid);
  it->second = std::move(spawn);
}

void PendingSpawns::AddBatch(const std::string& patchID, const std::string& speciesID,
                             int64_t count, TimePoint createdAt) {
  noteCreated(createdAt);
  batches_[{patchID, speciesID}].push_back({count, createdAt});
}

bool PendingSpawns::Remove(const std::string& uuid) {
  auto it = records_.find(uuid);
  if (it == records_.end()) return false;
  auto patch = recordsByPatch_.find(it->second.patchID);
  patch->second.erase(uuid);
  if (patch->second.empty()) recordsByPatch_.erase(patch);
  records_.erase(it);
  return true;
}

PendingCounts PendingSpawns::CountsFor(
    const std::string& patchID,
    const std::function<bool(const std::string& uuid, const std::string& speciesID)>& isPresent)
    const {
  PendingCounts counts;
  if (auto patch = recordsByPatch_.find(patchID); patch != recordsByPatch_.end()) {
    for (const std::string& uuid : patch->second) {
      const std::string& speciesID = records_.at(uuid).speciesID;
      if (!isPresent(uuid, speciesID)) ++counts[speciesID];
    }
  }
  // Keys sort by patch id first and the empty species id sorts before all others, so this starts
  // at the patch's first batch list and its lists follow one another.
  for (auto it = batches_.lower_bound({patchID, std::string()});
       it != batches_.end() && it->first.first == patchID; ++it) {
    for (const PendingSpawnBatch& batch : it->second) counts[it->first.second] += batch.count;
  }
  return counts;
}

PendingSpawns::Expired PendingSpawns::ExpireBefore(TimePoint cutoff) {
  Expired expired;
  // The comparison is strict here and below: a spawn created exactly at the cutoff stays.
  if (!oldest_.has_value() || !(*oldest_ < cutoff)) return expired;
  std::optional<TimePoint> oldest;
  std::set<std::string> patches;
  int64_t records = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    const PendingSpawn& spawn = it->second;
    if (!(spawn.createdAt < cutoff)) {
      if (!oldest.has_value() || spawn.createdAt < *oldest) oldest = spawn.createdAt;
      ++it;
      continue;
    }
    // Only the first expired record is copied out; it is meaningful to the caller when
    // singleRecord ends up true.
    if (records++ == 0) {
      expired.uuid = it->first;
      expired.spawn = spawn;
    }
    patches.insert(spawn.patchID);
    // The index is updated while the record still exists, because `spawn` and it->first refer into
    // it.
    auto patch = recordsByPatch_.find(spawn.patchID);
    patch->second.erase(it->first);
    if (patch->second.empty()) recordsByPatch_.erase(patch);
    it = records_.erase(it);
  }
  bool batched = false;
  for (auto it = batches_.begin(); it != batches_.end();) {
    std::deque<PendingSpawnBatch>& batches = it->second;
    for (auto batch = batches.begin(); batch != batches.end();) {
      if (batch->createdAt < cutoff) {
        expired.count += batch->count;
        batched = true;
        patches.insert(it->first.first);
        batch = batches.erase(batch);
      } else {
        if (!oldest.has_value() || batch->createdAt < *oldest) oldest = batch->createdAt;
        ++batch;
      }
    }
    it = batches.empty() ? batches_.erase(it) : std::next(it);
  }
  oldest_ = oldest;
  expired.count += records;
  expired.patches = patches.size();
  // One record together with a batch of 3 gives a count of 4 and false here.
  expired.singleRecord = records == 1 && !batched;
  return expired;
}

void PendingSpawns::Clear() {
  records_ = {};
  recordsByPatch_ = {};
  batches_ = {};
  oldest_.reset();
}

}  // namespace fernmarch::simulation
