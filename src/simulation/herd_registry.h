#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fernmarch::simulation {

// A group of entities of one species in one patch, led by one animal.
struct Herd {
  std::string ID;  // "herd-<n>"
  std::string SpeciesID;
  std::string PatchID;
  std::set<std::string> Members;  // Entity UUIDs.
  // The first member given at creation; empty if none. It is not updated when
  // members leave, so it may name a non-member.
  std::string LeadUUID;
  double CenterX = 0;  // Not maintained by the registry.
  double CenterZ = 0;  // Not maintained by the registry.

  friend bool operator==(const Herd&, const Herd&) = default;
};

// Owns every herd and the index from entity UUID to the herd that holds it.
// Herd ids come from a counter owned by the registry that is never reset, so
// an id is never handed out twice by one registry (the process has one).
// The registry never touches the entities' own `HerdMembership`.
//
// Safe for concurrent use; reads hand out deep copies. `SplitHerd` and
// `MergeHerds` are not atomic as a whole: between removing the old herds and
// creating the new ones, other callers see neither.
class HerdRegistry {
 public:
  HerdRegistry() = default;
  HerdRegistry(const HerdRegistry&) = delete;
  HerdRegistry& operator=(const HerdRegistry&) = delete;

  // Creates a herd with the next id over the given members (repeats collapse);
  // the lead is the first given UUID, empty when `members` is empty. Every
  // member is indexed to the new herd; a member of another herd is re-pointed
  // here while the other herd keeps it in its member set.
  Herd CreateHerd(const std::string& speciesID, const std::string& patchID,
                  const std::vector<std::string>& members);

  // A copy of the herd, or none for an unknown id.
  std::optional<Herd> GetHerd(const std::string& herdID) const;
  // A copy of the herd the entity is indexed to, or none.
  std::optional<Herd> GetHerdForEntity(const std::string& uuid) const;

  // Adds the entity to an existing herd and indexes it there; the lead is
  // unchanged. Unknown herd: nothing happens.
  void AddMember(const std::string& herdID, const std::string& uuid);
  // Removes the entity from an existing herd and drops its index entry if the
  // entry names this herd. The lead is unchanged, even if it was `uuid`.
  void RemoveMember(const std::string& herdID, const std::string& uuid);
  // Deletes the herd and the index entries that name it. Unknown id: nothing.
  void DisbandHerd(const std::string& herdID);

  // Replaces the herd by two new herds: A gets the first floor(n/2) members,
  // B the rest (A's id is taken before B's). Unknown id: (none, none).
  std::pair<std::optional<Herd>, std::optional<Herd>> SplitHerd(const std::string& herdID);
  // Replaces herds a and b by one new herd of a's species and patch holding
  // a's members first; the lead is a's lead if it is still one of a's members,
  // else another of a's members. If either id is unknown, returns none and
  // changes nothing.
  std::optional<Herd> MergeHerds(const std::string& herdIDA, const std::string& herdIDB);

  // Copies of every herd of the species in the patch, in no fixed order.
  std::vector<Herd> FindHerdsInPatch(const std::string& speciesID,
                                     const std::string& patchID) const;
  int Count() const;
  // Copies of every herd, in no fixed order.
  std::vector<Herd> All() const;
  // Forgets every herd and index entry; the id counter keeps counting.
  void Clear();

 private:
  // Removes the herd's members from the index (only entries naming the herd)
  // and returns them in member order. Requires mu_ held exclusively.
  std::vector<std::string> detachLocked(const Herd& herd);

  // Numbers the herds; incremented for every herd created, never reset.
  std::atomic<uint64_t> lastID_{0};

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Herd> herds_;
  std::unordered_map<std::string, std::string> entityTo_;  // Entity UUID -> herd id.
};

}  // namespace fernmarch::simulation
