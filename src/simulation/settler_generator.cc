/*
 * Creates settler entities for a village from its list of role slots. Generate walks the slots in
 * order, draws gender, name and position from rng_ under mu_, and takes names from pickUniqueName,
 * which tries a fixed list before adding numbers. The set of used names grows with each settler,
 * and the index in the UUID only rises, so settlers of one call share neither. The remaining
 * details of each settler travel as JSON made by SettlerAddonData.
 */
#include "simulation/settler_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "util/json_writer.h"

namespace fernmarch::simulation {
namespace {

// Radius used for a village that reports none (below 1 block).
constexpr double kDefaultRadius = 30;
// Settlers stand within this share of the radius.
constexpr double kSpreadShare = 0.7;
// Stands in for an empty slot role, giving UUIDs that start with "settler-" and the species
// "settlement:settler".
constexpr char kDefaultRole[] = "settler";

}  // namespace

// Keep exactly kNamesPerGender entries: with fewer, the array is padded with empty views that
// could be drawn as names. Names are picked by index, so reordering the list changes what a given
// seed produces. "Quinn" is in both lists, but one set of used names covers both, so it is handed
// out once.
const std::array<std::string_view, SettlerGenerator::kNamesPerGender> SettlerGenerator::kMaleNames =
    {
        "Aldric",   "Bran",    "Cael",    "Dain",    "Edric",   "Finn",    "Gareth", "Hale",
        "Ivan",     "Jasper",  "Keiran",  "Leif",    "Maren",   "Nolan",   "Oswin",  "Pierce",
        "Quinn",    "Rowan",   "Soren",   "Theron",  "Ulric",   "Voss",    "Wren",   "Yorick",
        "Zane",     "Alaric",  "Beckett", "Corwin",  "Dorian",  "Emeric",  "Farlan", "Gideon",
        "Heath",    "Idris",   "Jorin",   "Kellan",  "Lachlan", "Merrick", "Niall",  "Orin",
        "Peregrin", "Quillan", "Reylan",  "Stellan", "Torrin",  "Umber",   "Valen",  "Warrick",
        "Yvain",    "Zephyr",
};

const std::array<std::string_view, SettlerGenerator::kNamesPerGender>
    SettlerGenerator::kFemaleNames = {
        "Anya",   "Brynn",    "Cara",     "Dalia",   "Elara",    "Freya",  "Gwen",   "Halla",
        "Iris",   "Jessa",    "Kira",     "Luna",    "Mira",     "Nessa",  "Opal",   "Petra",
        "Quinn",  "Reva",     "Sage",     "Thea",    "Una",      "Vera",   "Willa",  "Xara",
        "Yara",   "Zara",     "Astrid",   "Brier",   "Cressida", "Desta",  "Elowen", "Fern",
        "Grania", "Hazel",    "Isolde",   "Juniper", "Kestrel",  "Linden", "Meadow", "Neve",
        "Ondine", "Primrose", "Rosalind", "Sable",   "Tamsin",   "Undine", "Vesper", "Wisteria",
        "Ximena", "Zinnia",
};

std::string SettlerAddonData::ToJson() const {
  // Each Key must be followed by its value, so add a field as a Key and String pair before
  // EndObject.
  util::JsonWriter json;
  json.BeginObject()
      .Key("name")
      .String(Name)
      .Key("role")
      .String(Role)
      .Key("villageId")
      .String(VillageID)
      .Key("gender")
      .String(Gender)
      .EndObject();
  // Only strings are written, so the writer cannot fail.
  return std::move(json.Finish()).value();
}

SettlerGenerator::SettlerGenerator(uint64_t seed) : rng_(seed) {}

// Fills slots in order until `count` is reached: with count 3 and slots of 2 farmers and 4 guards,
// it makes 2 farmers and 1 guard. A composition smaller than `count` gives fewer settlers, and a
// slot with a Count of 0 or less gives none.
std::vector<store::EcoEntity> SettlerGenerator::Generate(const VillageInfo& village, int count,
                                                         const std::set<std::string>& existingNames,
                                                         const UUIDTaken& uuidTaken) {
  std::vector<store::EcoEntity> settlers;
  if (count < 1 || village.Composition.empty()) return settlers;
  // A count from the game is not trusted to be small.
  count = std::min(count, kMaxSettlersPerCall);

  // Held to the end, because every draw changes rng_; uuidTaken is therefore called with the lock
  // held.
  std::lock_guard lock(mu_);
  std::set<std::string> used = existingNames;
  int64_t index = static_cast<int64_t>(existingNames.size());
  // Written so that zero, negative and NaN radii all fall back to the default.
  const double radius = village.VillageRadius >= 1 ? village.VillageRadius : kDefaultRadius;

  for (const NpcSlot& slot : village.Composition) {
    for (int i = 0; i < slot.Count && static_cast<int>(settlers.size()) < count; ++i) {
      const std::string role = slot.Role.empty() ? kDefaultRole : slot.Role;
      // The order of the draws (gender, name, angle, distance) is part of what a seed produces;
      // moving one changes every later settler.
      const std::string gender = rng_.Intn(2) == 1 ? "female" : "male";
      std::string name = pickUniqueName(gender, used);
      // Must come before the name is moved into the addon data below.
      used.insert(name);
      const double angle = 2 * std::numbers::pi * rng_.Float64();
      // The default radius of 30 gives a scale of 30 * 0.7 = 21 blocks around the centre.
      const double distance = rng_.Float64() * radius * kSpreadShare;

      // The count of existing names is where numbering starts, but a settler
      // may have left the store while a later one stays: step past every
      // UUID in use so that adding the new settler replaces nobody.
      std::string uuid = fmt::format("{}-{}-{}", role, village.VillageID, index);
      // With 3 existing names numbering starts at 3; if that UUID is in use, 4 is tried next. An
      // empty uuidTaken skips the check.
      while (uuidTaken && uuidTaken(uuid)) {
        uuid = fmt::format("{}-{}-{}", role, village.VillageID, ++index);
      }

      store::EcoEntity settler;
      settler.UUID = std::move(uuid);
      settler.SpeciesID = fmt::format("settlement:{}", role);
      settler.OwnerModID = "settlement";
      settler.X = village.CenterX + std::cos(angle) * distance;
      // Height is the village centre's for every settler; the terrain at X and Z is not consulted.
      settler.Y = village.CenterY;
      settler.Z = village.CenterZ + std::sin(angle) * distance;
      settler.VsCode = fmt::format("settlement:{}-{}", role, gender);
      settler.AddonData =
          SettlerAddonData{std::move(name), role, village.VillageID, gender}.ToJson();
      settler.Tags = std::vector<std::string>{"settlement", village.VillageID};
      settler.Health = 20;
      settler.AgeStage = "adult";
      settlers.push_back(std::move(settler));
      // Steps past the number just used, so uuidTaken need not know the settlers made earlier in
      // this call.
      ++index;
    }
    if (static_cast<int>(settlers.size()) >= count) break;
  }
  return settlers;
}

// Tries the whole list in random order and returns the first free name; any gender other than
// "male" uses the female list. It does not add the name to `used`, which the caller must do, and
// it needs mu_ held for rng_.
std::string SettlerGenerator::pickUniqueName(const std::string& gender,
                                             const std::set<std::string>& used) {
  const auto& names = gender == "male" ? kMaleNames : kFemaleNames;
  for (const int i : rng_.Perm(static_cast<int>(names.size()))) {
    std::string name(names[static_cast<size_t>(i)]);
    if (!used.contains(name)) return name;
  }
  // Reached only when the whole list is used up. Numbers start at 2, so a base of "Wren" gives
  // "Wren 2", then "Wren 3" if that is taken.
  const std::string_view base = names[static_cast<size_t>(rng_.Intn(names.size()))];
  // `used` is finite, so some number is free.
  for (int64_t k = 2;; ++k) {
    std::string name = fmt::format("{} {}", base, k);
    if (!used.contains(name)) return name;
  }
}

}  // namespace fernmarch::simulation
