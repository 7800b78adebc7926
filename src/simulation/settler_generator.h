#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/eco_entity.h"
#include "util/random.h"

namespace fernmarch::simulation {

// How many villagers of one role a village has.
struct NpcSlot {
  std::string Role;
  int Count = 0;
};

// The village a generation is for.
struct VillageInfo {
  std::string VillageID;
  std::string VillageName;
  int32_t CenterX = 0;  // Block coordinates of the village centre.
  int32_t CenterY = 0;
  int32_t CenterZ = 0;
  int32_t VillageRadius = 0;  // Blocks.
  std::vector<NpcSlot> Composition;
};

// What a settler's AddonData holds.
struct SettlerAddonData {
  std::string Name;  // Given name.
  std::string Role;
  std::string VillageID;
  std::string Gender;  // "male" or "female".

  // The compact JSON object {"name":…,"role":…,"villageId":…,"gender":…},
  // members in this order, every value a JSON string.
  std::string ToJson() const;
};

// Creates the settlers a village lacks: each with a given name unique within
// the village, a gender, a role, a position inside the village and the tags
// "settlement" and the village id. The caller stores them.
//
// Owns its pseudo-random generator. Safe for concurrent use: `Generate` holds
// the generator's lock for the whole call, so concurrent calls take turns.
class SettlerGenerator {
 public:
  // At most this many settlers come out of one Generate call.
  static constexpr int kMaxSettlersPerCall = 1000;
  static constexpr size_t kNamesPerGender = 50;
  // The given names, in the order their indexes refer to. "Quinn" is in both.
  static const std::array<std::string_view, kNamesPerGender> kMaleNames;
  static const std::array<std::string_view, kNamesPerGender> kFemaleNames;

  // Tells whether an entity with this UUID exists already.
  using UUIDTaken = std::function<bool(const std::string& uuid)>;

  // Seeded with `seed`: the same seed gives the same settlers.
  explicit SettlerGenerator(uint64_t seed);
  SettlerGenerator(const SettlerGenerator&) = delete;
  SettlerGenerator& operator=(const SettlerGenerator&) = delete;

  // Up to min(count, kMaxSettlersPerCall) new settlers, made slot by slot in
  // composition order, `Count` of each slot, in creation order. None (and no
  // draw) when count < 1 or the composition is empty. `existingNames` are the
  // given names the village's settlers already carry; no new settler gets one
  // of them, nor a name given to another new settler. UUIDs read
  // "<role>-<village id>-<index>", the index counting on from the number of
  // existing names and stepping past every UUID `uuidTaken` reports (a null
  // `uuidTaken` takes none), so a new settler never shares the UUID of an
  // existing entity. An empty role becomes "settler"; positions lie within
  // 70 % of the radius (of 30 blocks when the radius is below 1) around the
  // centre, at the centre's height. `uuidTaken` runs under the generator's
  // lock and must not call Generate.
  std::vector<store::EcoEntity> Generate(const VillageInfo& village, int count,
                                         const std::set<std::string>& existingNames,
                                         const UUIDTaken& uuidTaken = nullptr);

 private:
  // A name of the gender's table (the male one for exactly "male", else the
  // female one) not in `used`, in a random order; once every name is used,
  // a drawn name numbered "Name 2", "Name 3", … with the first number free.
  // Requires mu_.
  std::string pickUniqueName(const std::string& gender, const std::set<std::string>& used);

  std::mutex mu_;
  util::Random rng_;  // Guarded by mu_.
};

}  // namespace fernmarch::simulation
