/*
 * Checks how settlers are made for a village: their roles, identifiers, names, positions and addon
 * data. Each test seeds a generator, builds a village with a shared helper and asks for a number
 * of settlers, passing the names already in use and sometimes a test for identifiers already in
 * use. The returned entities are then inspected, with their addon data parsed back from JSON. A
 * generator keeps its random state between calls, so tests that compare results start from
 * generators with equal seeds.
 */
#include "simulation/settler_generator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernmarch::simulation::NpcSlot;
using fernmarch::simulation::SettlerGenerator;
using fernmarch::simulation::VillageInfo;
using fernmarch::store::EcoEntity;
using ::testing::ElementsAre;

// With a fixed seed the draws repeat from run to run, so the checks on spread and distance below
// do not pass or fail by chance.
constexpr uint64_t kSeed = 42;

// Tests vary only the composition and the radius. The identifier "v-12" shows up again in the
// expected UUIDs, tags and addon data, and the centre is the origin for the position checks, so
// changing these values means changing those expectations.
VillageInfo Village(std::vector<NpcSlot> composition, int32_t radius = 16) {
  VillageInfo village;
  village.VillageID = "v-12";
  village.VillageName = "Oakford";
  village.CenterX = 100;
  village.CenterY = 70;
  village.CenterZ = -200;
  village.VillageRadius = radius;
  village.Composition = std::move(composition);
  return village;
}

std::vector<std::string> UUIDs(const std::vector<EcoEntity>& settlers) {
  std::vector<std::string> out;
  for (const EcoEntity& settler : settlers) out.push_back(settler.UUID);
  return out;
}

// Parsing throws on malformed text, so each test that reads a member through this helper also
// checks that the addon data is valid JSON.
nlohmann::json AddonData(const EcoEntity& settler) {
  return nlohmann::json::parse(settler.AddonData);
}

std::set<std::string> AllNames() {
  std::set<std::string> names;
  for (auto name : SettlerGenerator::kMaleNames) names.emplace(name);
  for (auto name : SettlerGenerator::kFemaleNames) names.emplace(name);
  return names;
}

// The conditional binds a reference to one of the two tables, which works only while both have the
// same type.
bool InTable(const std::string& name, const std::string& gender) {
  const auto& table =
      gender == "male" ? SettlerGenerator::kMaleNames : SettlerGenerator::kFemaleNames;
  return std::find(table.begin(), table.end(), name) != table.end();
}

TEST(SettlerGeneratorTest, NothingAskedDrawsNothing) {
  SettlerGenerator generator(kSeed);
  EXPECT_TRUE(generator.Generate(Village({{"farmer", 2}}), 0, {}).empty());
  EXPECT_TRUE(generator.Generate(Village({{"farmer", 2}}), -3, {}).empty());
  EXPECT_TRUE(generator.Generate(Village({}), 5, {}).empty());

  // No draw was taken: the next settlers are those of a fresh generator.
  SettlerGenerator fresh(kSeed);
  EXPECT_EQ(generator.Generate(Village({{"farmer", 3}}), 3, {}),
            fresh.Generate(Village({{"farmer", 3}}), 3, {}));
}

TEST(SettlerGeneratorTest, SettlersFollowTheCompositionInOrder) {
  SettlerGenerator generator(kSeed);
  const std::vector<EcoEntity> settlers =
      generator.Generate(Village({{"farmer", 2}, {"guard", 1}}), 3, {});
  // The number at the end counts on across roles instead of restarting: the guard follows two
  // farmers and gets 2, not 0.
  EXPECT_THAT(UUIDs(settlers), ElementsAre("farmer-v-12-0", "farmer-v-12-1", "guard-v-12-2"));
  const std::vector<std::string> roles = {"farmer", "farmer", "guard"};
  for (size_t i = 0; i < settlers.size(); ++i) {
    SCOPED_TRACE(settlers[i].UUID);
    const EcoEntity& settler = settlers[i];
    const nlohmann::json data = AddonData(settler);
    const std::string gender = data.at("gender");
    EXPECT_THAT(gender, ::testing::AnyOf("male", "female"));
    EXPECT_EQ(settler.SpeciesID, "settlement:" + roles[i]);
    EXPECT_EQ(settler.OwnerModID, "settlement");
    EXPECT_EQ(settler.VsCode, "settlement:" + roles[i] + "-" + gender);
    EXPECT_THAT(*settler.Tags, ElementsAre("settlement", "v-12"));
    EXPECT_EQ(settler.Health, 20);
    EXPECT_EQ(settler.AgeStage, "adult");
    // The height is the village's CenterY unchanged; only X and Z are scattered around the centre.
    EXPECT_EQ(settler.Y, 70);
    EXPECT_EQ(settler.SimState, "");
    EXPECT_EQ(settler.Saturation, 0);
    EXPECT_FALSE(settler.Home.has_value());
    EXPECT_FALSE(settler.Herd.has_value());

    // The addon data: exactly the four string members, in this order.
    const std::string name = data.at("name");
    EXPECT_TRUE(InTable(name, gender)) << name;
    // The raw text is compared because nlohmann::json sorts object keys by default, so the parsed
    // value could not show the order in which the members were written.
    EXPECT_EQ(settler.AddonData, "{\"name\":\"" + name + "\",\"role\":\"" + roles[i] +
                                     "\",\"villageId\":\"v-12\",\"gender\":\"" + gender + "\"}");
  }
}

TEST(SettlerGeneratorTest, NumberingStartsAtTheExistingNameCount) {
  SettlerGenerator generator(kSeed);
  const std::vector<EcoEntity> settlers =
      generator.Generate(Village({{"farmer", 2}, {"guard", 1}}), 1, {"Bran"});
  // One existing name moves the first index from 0 to 1. The role still comes from the first slot
  // of the composition.
  EXPECT_THAT(UUIDs(settlers), ElementsAre("farmer-v-12-1"));
  EXPECT_NE(AddonData(settlers[0]).at("name"), "Bran");
}

TEST(SettlerGeneratorTest, UUIDsInUseAreSteppedOver) {
  // Of the settlers farmer-v-12-0, -1 and -2, the middle one has left the
  // store: two names remain, and index 2 is still in use.
  const std::set<std::string> taken = {"farmer-v-12-0", "farmer-v-12-2"};
  SettlerGenerator generator(kSeed);
  const std::vector<EcoEntity> settlers =
      generator.Generate(Village({{"farmer", 2}, {"guard", 2}}), 2, {"Bran", "Cara"},
                         [&](const std::string& uuid) { return taken.contains(uuid); });
  // Two names start the count at 2, farmer-v-12-2 is in use, so the settlers get 3 and 4. Existing
  // settlers do not use up composition slots: both new ones are farmers.
  EXPECT_THAT(UUIDs(settlers), ElementsAre("farmer-v-12-3", "farmer-v-12-4"));

  // With no names the count starts at 0, which is taken, so the farmer gets 1. Index 2 is then
  // free for the guard, because the whole identifier is looked up and only farmer-v-12-2 is in
  // use.
  SettlerGenerator other(kSeed);
  EXPECT_THAT(UUIDs(other.Generate(Village({{"farmer", 1}, {"guard", 2}}), 3, {},
                                   [&](const std::string& uuid) { return taken.contains(uuid); })),
              ElementsAre("farmer-v-12-1", "guard-v-12-2", "guard-v-12-3"));
}

TEST(SettlerGeneratorTest, EmptyRoleBecomesSettler) {
  SettlerGenerator generator(kSeed);
  const std::vector<EcoEntity> settlers = generator.Generate(Village({{"", 1}}), 1, {});
  ASSERT_EQ(settlers.size(), 1u);
  const EcoEntity& settler = settlers[0];
  const nlohmann::json data = AddonData(settler);
  // The fallback role has to reach the UUID, the species, the code and the addon data alike.
  EXPECT_EQ(settler.UUID, "settler-v-12-0");
  EXPECT_EQ(settler.SpeciesID, "settlement:settler");
  EXPECT_EQ(settler.VsCode, "settlement:settler-" + data.at("gender").get<std::string>());
  EXPECT_EQ(data.at("role"), "settler");
}

TEST(SettlerGeneratorTest, UsedUpNamesGetTheFirstFreeNumber) {
  struct Case {
    const char* name;
    bool twosTaken;
    const char* suffix;
  };
  // A plain name counts as the first use, so numbering begins at 2.
  const Case cases[] = {{"every plain name used", false, " 2"},
                        {"every name 2 used as well", true, " 3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> existing = AllNames();
    if (c.twosTaken) {
      // AllNames builds a separate set here, so inserting into existing does not disturb the loop.
      for (const std::string& name : AllNames()) existing.insert(name + " 2");
    }
    SettlerGenerator generator(kSeed);
    const std::vector<EcoEntity> settlers =
        generator.Generate(Village({{"farmer", 6}}), 6, existing);
    ASSERT_EQ(settlers.size(), 6u);
    std::set<std::string> genders;
    for (const EcoEntity& settler : settlers) {
      const nlohmann::json data = AddonData(settler);
      const std::string name = data.at("name");
      const std::string gender = data.at("gender");
      genders.insert(gender);
      const size_t blank = name.rfind(' ');
      ASSERT_NE(blank, std::string::npos) << name;
      // The part before the last blank must come from the table of the settler's own gender, so
      // numbering does not mix the two tables.
      EXPECT_TRUE(InTable(name.substr(0, blank), gender)) << name << " " << gender;
      const std::string suffix = name.substr(blank);
      // Two settlers may draw the same base; the second then takes the next
      // number.
      EXPECT_TRUE(suffix == c.suffix || std::stoi(suffix) > std::stoi(c.suffix)) << name;
      EXPECT_FALSE(existing.contains(name)) << name;
    }
  }
}

TEST(SettlerGeneratorTest, PositionsLieWithinSeventyPercentOfTheRadius) {
  struct Case {
    int32_t radius;
    double bound;
  };
  // The bound is 0.7 times the radius, as in 10 giving 7. A radius of zero or less is treated as
  // 30, which gives 21.
  for (const Case c : {Case{0, 21}, Case{-5, 21}, Case{1, 0.7}, Case{10, 7}, Case{200, 140}}) {
    SCOPED_TRACE(c.radius);
    SettlerGenerator generator(kSeed);
    const VillageInfo village = Village({{"farmer", 200}}, c.radius);
    double farthest = 0;
    std::set<int> quadrants;
    for (const EcoEntity& settler : generator.Generate(village, 200, {})) {
      const double dx = settler.X - village.CenterX;
      const double dz = settler.Z - village.CenterZ;
      const double distance = std::hypot(dx, dz);
      EXPECT_LE(distance, c.bound + 1e-9);
      farthest = std::max(farthest, distance);
      // Each sign adds its own bit, so the four quadrants map to 0 to 3.
      quadrants.insert((dx >= 0 ? 1 : 0) + (dz >= 0 ? 2 : 0));
    }
    // Spread over the whole disc, not bunched at the centre or on one side.
    EXPECT_GT(farthest, 0.9 * c.bound);
    EXPECT_EQ(quadrants.size(), 4u);
  }
}

TEST(SettlerGeneratorTest, NamesAreDistinctFromEachOtherAndTheExistingOnes) {
  SettlerGenerator generator(kSeed);
  // "Zephyr 2" covers an existing name that already carries a number.
  const std::set<std::string> existing = {"Aldric", "Anya", "Quinn", "Zephyr 2"};
  const std::vector<EcoEntity> settlers =
      generator.Generate(Village({{"farmer", 150}, {"guard", 100}}), 250, existing);
  ASSERT_EQ(settlers.size(), 250u);
  std::set<std::string> names;
  std::set<std::string> uuids;
  for (const EcoEntity& settler : settlers) {
    const std::string name = AddonData(settler).at("name");
    EXPECT_FALSE(existing.contains(name)) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    uuids.insert(settler.UUID);
  }
  EXPECT_EQ(uuids.size(), 250u);
  // Four existing names make 4 the first index, so the 250th settler gets 4 + 249 = 253.
  EXPECT_EQ(settlers.back().UUID, "guard-v-12-253");
}

TEST(SettlerGeneratorTest, SameSeedSameSettlers) {
  SettlerGenerator a(kSeed);
  SettlerGenerator b(kSeed);
  SettlerGenerator c(kSeed + 1);
  const VillageInfo village = Village({{"farmer", 5}});
  const std::vector<EcoEntity> first = a.Generate(village, 5, {});
  EXPECT_EQ(first, b.Generate(village, 5, {}));
  // Roles and UUIDs do not depend on the seed, so the difference must come from drawn values such
  // as names, genders or positions.
  EXPECT_NE(first, c.Generate(village, 5, {}));
}

TEST(SettlerGeneratorTest, OneCallMakesAtMostTheCap) {
  SettlerGenerator generator(kSeed);
  const std::vector<EcoEntity> settlers =
      generator.Generate(Village({{"farmer", 2000000000}}), 2000000000, {});
  // A request above the cap is cut down to it, not refused.
  EXPECT_EQ(settlers.size(), static_cast<size_t>(SettlerGenerator::kMaxSettlersPerCall));
}

TEST(SettlerGeneratorTest, OutsideTextStaysValidJson) {
  // Quotes, a backslash and a newline would break the JSON if written unescaped; reading them back
  // must give the original text.
  VillageInfo village = Village({{"far\"mer\\", 1}});
  village.VillageID = "v\"-<1>\n";
  SettlerGenerator generator(kSeed);
  const std::vector<EcoEntity> settlers = generator.Generate(village, 1, {});
  ASSERT_EQ(settlers.size(), 1u);
  const nlohmann::json data = AddonData(settlers[0]);
  EXPECT_EQ(data.at("villageId"), "v\"-<1>\n");
  EXPECT_EQ(data.at("role"), "far\"mer\\");
}

TEST(SettlerGeneratorConcurrencyTest, ConcurrentCallsTakeTurns) {
  SettlerGenerator generator(kSeed);
  const VillageInfo village = Village({{"farmer", 20}});
  // The results are sized before any thread starts, so each thread writes to its own element and
  // the generator is the only object they change together.
  std::vector<std::vector<EcoEntity>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = generator.Generate(village, 20, {}); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), 20u);
    // Names are compared within one call only. Each call passes an empty set of existing names, so
    // two calls may well pick the same one, and which thread draws first is not fixed.
    std::set<std::string> names;
    for (const EcoEntity& settler : result) names.insert(AddonData(settler).at("name"));
    EXPECT_EQ(names.size(), 20u);
  }
}

}  // namespace
