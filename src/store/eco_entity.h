#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fernmarch::store {

// A creature's or settler's home, mirrored from the home manager's record.
struct HomeData {
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string HomeType;
  double EstablishedTime = 0;
  std::string MateUUID;
  std::string State;  // "seeking", "establishing", "active" or "abandoned".
  std::string EntranceSize;

  bool operator==(const HomeData&) const = default;
};

// The herd an entity belongs to.
struct HerdMembership {
  std::string HerdID;
  std::string Role;
  double HerdCenterX = 0;
  double HerdCenterZ = 0;
  int32_t HerdSize = 0;

  bool operator==(const HerdMembership&) const = default;
};

// One creature or settler, keyed by its UUID text. A plain value: copying an
// EcoEntity copies its tags, home and herd, so a copy never aliases the
// original.
struct EcoEntity {
  std::string UUID;
  std::string SpeciesID;
  std::string OwnerModID;
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string SimState;
  float Health = 0;
  float Saturation = 0;
  std::string AddonData;  // JSON text owned by the game-side mod; empty when unset.
  // Absent (no list) and empty are different states and both survive copies.
  std::optional<std::vector<std::string>> Tags;
  std::string VsCode;
  double BirthTime = 0;  // World hours; 0 or less means unknown.
  std::string AgeStage;
  std::string ParentUUID;
  double LastBreedTime = 0;  // World hours; 0 means never.
  std::optional<HomeData> Home;
  std::optional<HerdMembership> Herd;

  // The chunk column holding the entity: floor(X / 32), floor(Z / 32), rounded
  // towards minus infinity. Coordinates beyond the int32 chunk range saturate
  // to its ends; a NaN coordinate yields chunk 0 on that axis.
  std::pair<int32_t, int32_t> ChunkKey() const;

  // True if Tags holds `tag` (exact, case-sensitive).
  bool HasTag(const std::string& tag) const;

  bool operator==(const EcoEntity&) const = default;
};

}  // namespace fernmarch::store
