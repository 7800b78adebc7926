/*
 * Keeps herds in one map by herd id and, in a second, the herd id each entity currently points to.
 * Both are used under mu_, shared for lookups and exclusive for changes, and lookups hand out
 * copies, so editing a returned Herd changes nothing here. Splitting and merging remove the old
 * herds under the lock, release it and build the replacements through CreateHerd. Between those
 * steps other threads can find neither the old herds nor the new ones.
 */
#include "simulation/herd_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace fernmarch::simulation {

Herd HerdRegistry::CreateHerd(const std::string& speciesID, const std::string& patchID,
                              const std::vector<std::string>& members) {
  // fetch_add returns the previous value, hence the + 1. Relaxed order is enough because the
  // number only has to be unique, and it is drawn before mu_ is taken.
  const uint64_t number = lastID_.fetch_add(1, std::memory_order_relaxed) + 1;
  Herd herd;
  herd.ID = fmt::format("herd-{}", number);
  herd.SpeciesID = speciesID;
  herd.PatchID = patchID;
  herd.Members.insert(members.begin(), members.end());
  // The lead comes from the caller's list, so the order of `members` matters here; SplitHerd and
  // MergeHerds rely on that.
  if (!members.empty()) herd.LeadUUID = members.front();

  std::unique_lock lock(mu_);
  // The newest herd takes over the entry, even if an older herd still lists the entity in its
  // Members.
  for (const std::string& uuid : members) entityTo_[uuid] = herd.ID;
  herds_[herd.ID] = herd;
  return herd;
}

std::optional<Herd> HerdRegistry::GetHerd(const std::string& herdID) const {
  std::shared_lock lock(mu_);
  auto it = herds_.find(herdID);
  if (it == herds_.end()) return std::nullopt;
  return it->second;
}

std::optional<Herd> HerdRegistry::GetHerdForEntity(const std::string& uuid) const {
  std::shared_lock lock(mu_);
  auto index = entityTo_.find(uuid);
  if (index == entityTo_.end()) return std::nullopt;
  // Both lookups happen under one lock, so the herd cannot be disbanded between them.
  auto it = herds_.find(index->second);
  if (it == herds_.end()) return std::nullopt;
  return it->second;
}

void HerdRegistry::AddMember(const std::string& herdID, const std::string& uuid) {
  std::unique_lock lock(mu_);
  auto it = herds_.find(herdID);
  // Returning before the index is touched keeps entityTo_ from pointing an entity at an unknown
  // herd.
  if (it == herds_.end()) return;
  it->second.Members.insert(uuid);
  entityTo_[uuid] = herdID;
}

void HerdRegistry::RemoveMember(const std::string& herdID, const std::string& uuid) {
  std::unique_lock lock(mu_);
  auto it = herds_.find(herdID);
  if (it == herds_.end()) return;
  it->second.Members.erase(uuid);
  // An entity re-pointed to a newer herd keeps that entry.
  auto index = entityTo_.find(uuid);
  if (index != entityTo_.end() && index->second == herdID) entityTo_.erase(index);
}

// The caller must hold mu_ exclusively. This drops only the index entries that still point to
// `herd`; erasing the herd itself is left to the caller.
std::vector<std::string> HerdRegistry::detachLocked(const Herd& herd) {
  std::vector<std::string> members(herd.Members.begin(), herd.Members.end());
  for (const std::string& uuid : members) {
    auto index = entityTo_.find(uuid);
    if (index != entityTo_.end() && index->second == herd.ID) entityTo_.erase(index);
  }
  return members;
}

void HerdRegistry::DisbandHerd(const std::string& herdID) {
  std::unique_lock lock(mu_);
  auto it = herds_.find(herdID);
  if (it == herds_.end()) return;
  detachLocked(it->second);
  herds_.erase(it);
}

std::pair<std::optional<Herd>, std::optional<Herd>> HerdRegistry::SplitHerd(
    const std::string& herdID) {
  std::vector<std::string> members;
  std::string speciesID;
  std::string patchID;
  {
    std::unique_lock lock(mu_);
    auto it = herds_.find(herdID);
    if (it == herds_.end()) return {std::nullopt, std::nullopt};
    members = detachLocked(it->second);
    speciesID = std::move(it->second.SpeciesID);
    patchID = std::move(it->second.PatchID);
    herds_.erase(it);
  }
  // An odd member goes to the second half: five members split into 2 and 3, and a single member
  // leaves the first herd empty.
  const auto half = static_cast<std::ptrdiff_t>(members.size() / 2);
  std::vector<std::string> first(members.begin(), members.begin() + half);
  std::vector<std::string> second(members.begin() + half, members.end());
  // CreateHerd locks mu_ itself, so the block above must have released it first.
  Herd a = CreateHerd(speciesID, patchID, first);
  Herd b = CreateHerd(speciesID, patchID, second);
  return {std::move(a), std::move(b)};
}

std::optional<Herd> HerdRegistry::MergeHerds(const std::string& herdIDA,
                                             const std::string& herdIDB) {
  std::vector<std::string> members;
  std::string speciesID;
  std::string patchID;
  {
    std::unique_lock lock(mu_);
    auto a = herds_.find(herdIDA);
    auto b = herds_.find(herdIDB);
    if (a == herds_.end() || b == herds_.end()) return std::nullopt;
    members = detachLocked(a->second);
    // a's lead stays the lead while it is still one of a's members.
    auto lead = std::find(members.begin(), members.end(), a->second.LeadUUID);
    // Moves the lead to the front and keeps the others in order, so x, y, lead, z becomes lead, x,
    // y, z. CreateHerd then picks the front as lead.
    if (lead != members.end()) std::rotate(members.begin(), lead, lead + 1);
    // When both ids are the same, the members are taken once and the herd is simply rebuilt under
    // a new id.
    if (b != a) {
      std::vector<std::string> fromB = detachLocked(b->second);
      members.insert(members.end(), fromB.begin(), fromB.end());
    }
    // The merged herd takes a's species and patch; b's are not compared with them.
    speciesID = a->second.SpeciesID;
    patchID = a->second.PatchID;
    // Erasing by id rather than by iterator keeps the second call harmless when both ids are
    // equal.
    herds_.erase(herdIDA);
    herds_.erase(herdIDB);
  }
  return CreateHerd(speciesID, patchID, members);
}

std::vector<Herd> HerdRegistry::FindHerdsInPatch(const std::string& speciesID,
                                                 const std::string& patchID) const {
  std::shared_lock lock(mu_);
  std::vector<Herd> found;
  // Visits every stored herd, so the cost grows with the whole registry, not with the patch.
  for (const auto& [id, herd] : herds_) {
    if (herd.SpeciesID == speciesID && herd.PatchID == patchID) found.push_back(herd);
  }
  return found;
}

int HerdRegistry::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(herds_.size());
}

std::vector<Herd> HerdRegistry::All() const {
  std::shared_lock lock(mu_);
  std::vector<Herd> all;
  all.reserve(herds_.size());
  for (const auto& [id, herd] : herds_) all.push_back(herd);
  return all;
}

void HerdRegistry::Clear() {
  // lastID_ keeps counting, so herds created afterwards do not reuse earlier ids.
  std::unique_lock lock(mu_);
  herds_ = {};
  entityTo_ = {};
}

}  // namespace fernmarch::simulation
