#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "movement.h"

namespace fernmarch::bridge_sim {

// One creature as the simulated game holds it: what the server handed out
// for it, where it stands now and what the game knows of its home.
struct Creature {
  std::string uuid;
  std::string speciesId;
  std::string ownerModId;
  std::string vsCode;
  std::string addonDataJson;
  std::vector<std::string> tags;
  std::string parentUuid;
  double x = 0;
  double y = 0;
  double z = 0;
  float health = 20;
  float saturation = 10;
  double birthTime = 0;
  // Where it wanders around: its home once it has one, else where it
  // appeared.
  Point anchor;
  // The home as the game knows it; `homeState` empty when it has none.
  std::string homeState;
  double homeX = 0;
  double homeY = 0;
  double homeZ = 0;
  // Settlers of a village carry the village id; empty for animals.
  std::string villageId;
  // Creatures the game registered with the server itself (test spawns,
  // traders) rather than received from it.
  bool registeredByGame = false;
};

// Every creature the simulated game holds, in loaded chunks and in the saves
// of unloaded ones, keyed by uuid and indexed by chunk. Which chunks are
// loaded is the caller's matter. Not safe for concurrent use: one call
// driver owns it.
class CreatureLedger {
 public:
  // Adds the creature, replacing any creature of the same uuid.
  void Put(Creature creature);
  // Removes the creature; false when it is not held.
  bool Remove(const std::string& uuid);
  // The creature, or null; valid until the ledger next changes.
  const Creature* Get(const std::string& uuid) const;
  Creature* Mutable(const std::string& uuid);
  // Moves a creature and keeps the chunk index true; unknown uuids are
  // ignored.
  void MoveTo(const std::string& uuid, double x, double y, double z);
  // The uuids of the creatures standing in a chunk, in uuid order.
  std::vector<std::string> InChunk(ChunkPos chunk) const;
  // Every uuid, in uuid order.
  std::vector<std::string> Uuids() const;
  size_t Size() const { return creatures_.size(); }
  // Creatures whose chunk is in `chunks`.
  size_t CountIn(const std::set<ChunkPos>& chunks) const;
  const std::map<std::string, Creature>& All() const { return creatures_; }

 private:
  std::map<std::string, Creature> creatures_;
  std::map<ChunkPos, std::set<std::string>> byChunk_;
};

}  // namespace fernmarch::bridge_sim
