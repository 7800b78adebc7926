/*
 * Checks how a spawn manager turns wanted populations into creatures to create and to remove, for
 * a habitat patch or a whole region, and how it uses its random stream. The first fixture keeps
 * the manager's inputs as members, which tests overwrite before they evaluate and inspect the
 * returned decision. The second fixture calls the single drawing steps on two managers with one
 * seed. Draws advance a manager's stream, so exact comparisons need managers with the same calls
 * behind them; the other tests check counts, ranges or frequencies.
 */
#include "simulation/spawn_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "store/entity_store.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::IsEmpty;
using ::testing::Lt;
using ::testing::SizeIs;

constexpr char kHare[] = "mod:hare";
constexpr uint64_t kSeed = 42;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The chunks lie in a row along X at Z 0. A chunk is 32 blocks wide, so a patch of two covers X 0
// to 64 and Z 0 to 32, which the position checks rely on.
HabitatPatch PatchOf(int chunkCount, double population) {
  HabitatPatch patch;
  patch.ID = "patch-0001";
  for (int i = 0; i < chunkCount; ++i) patch.Chunks.push_back({i, 0});
  patch.Populations[kHare] = population;
  return patch;
}

std::vector<std::string> Creatures(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("c" + std::to_string(100 + i));
  return out;
}

SpeciesCodesMap CodesOf(std::vector<WeightedCode> codes) {
  return {{kHare, std::make_shared<const std::vector<WeightedCode>>(std::move(codes))}};
}

SpeciesParamsMap ParamsOf(SpeciesParams params) {
  params.SpeciesID = kHare;
  return {{kHare, std::make_shared<const SpeciesParams>(std::move(params))}};
}

LifecycleConfig Maturity(double days) {
  LifecycleConfig lifecycle;
  lifecycle.MaturityDays = days;
  return lifecycle;
}

SpawnGroupInfo Group(float avg, float var, std::vector<std::string> companions = {}) {
  SpawnGroupInfo info;
  info.GroupSizeAvg = avg;
  info.GroupSizeVar = var;
  info.CompanionCodes = std::move(companions);
  return info;
}

SpeciesParams WithLifecycle(std::optional<LifecycleConfig> lifecycle) {
  SpeciesParams params;
  params.Lifecycle = std::move(lifecycle);
  return params;
}

SpeciesParams WithGroup(SpawnGroupInfo info) {
  SpeciesParams params;
  params.SpawnInfo = std::move(info);
  return params;
}

world::ChunkNavNodePtr Node(int32_t x, int32_t z, float height, float forest = 0,
                            float shrubs = 0) {
  auto node = std::make_shared<world::ChunkNavNode>();
  node->ChunkX = x;
  node->ChunkZ = z;
  node->AvgHeight = height;
  node->ForestDensity = forest;
  node->ShrubDensity = shrubs;
  return node;
}

// A manager over an empty terrain store, and the inputs of a patch
// evaluation with one species that has a code and no settings.
class SpawnManagerTest : public ::testing::Test {
 protected:
  // Passes no record limit, so tests of that limit call the manager directly.
  SpawnDecision Evaluate(const HabitatPatch& patch, int loadedChunks, double worldTime = 1000) {
    return manager_.EvaluateForPatch(present_, patch, codes_, climates_, params_, pending_, owners_,
                                     loadedChunks, worldTime);
  }

  store::EntityStore entities_;
  world::TerrainStore terrain_;
  // Members are built in declaration order and destroyed in reverse, so both stores exist before
  // the manager and outlive it. Keep them above it. Chunks that a test stores later still count,
  // because the manager is given a pointer to terrain_.
  SpawnManager manager_{entities_, &terrain_, kSeed};
  PresentEntities present_;
  SpeciesCodesMap codes_ = CodesOf({{"game:hare", 1}});
  SpeciesClimates climates_;
  SpeciesParamsMap params_;
  PendingCounts pending_;
  SpeciesOwnersMap owners_ = {{kHare, "mod"}};
};

// ---- EvaluateForPatch: how many ---------------------------------------------------

TEST_F(SpawnManagerTest, DecisionCounts) {
  struct Case {
    const char* name;
    int chunks;
    int loaded;
    double population;
    int present;
    int pending;
    size_t spawns;
    size_t despawns;
  };
  // The target is the population times the loaded share of the patch: 2 of 20 chunks and 40
  // creatures give 4. One chunk of 20 is too small a share to act on, though it would give 2. A
  // population of 0.6 with a tenth loaded works out at 0.06 but still asks for one creature; 0.4
  // does not. Present and pending creatures both count, so 20 and 17 against 40 leave 3 to spawn.
  const Case kCases[] = {
      {"a twentieth loaded decides nothing", 20, 1, 40, 0, 0, 0, 0},
      {"a tenth loaded proceeds", 20, 2, 40, 0, 0, 4, 0},
      {"minimum of one creature", 10, 1, 0.6, 0, 0, 1, 0},
      {"no minimum below half a creature", 10, 1, 0.4, 0, 0, 0, 0},
      {"loaded share above the patch is capped", 10, 30, 5, 0, 0, 5, 0},
      {"no loaded count takes the whole patch", 10, 0, 5, 0, 0, 5, 0},
      {"patch without chunks", 0, 3, 3, 0, 0, 3, 0},
      {"one short is inside the dead band", 1, 1, 40, 39, 0, 0, 0},
      {"three short spawns three", 1, 1, 40, 37, 0, 3, 0},
      {"three over despawns three", 1, 1, 40, 43, 0, 0, 3},
      {"one over is inside the dead band", 1, 1, 40, 41, 0, 0, 0},
      {"pending fill the deficit", 1, 1, 40, 0, 39, 0, 0},
      {"pending and present add up", 1, 1, 40, 20, 17, 3, 0},
      {"population 1 with nothing there", 1, 1, 1, 0, 0, 1, 0},
      {"population 1 already pending", 1, 1, 1, 0, 1, 0, 0},
      {"a large target widens the band", 1, 1, 100, 96, 0, 0, 0},
      {"beyond the widened band", 1, 1, 100, 94, 0, 6, 0},
      {"surplus larger than present", 1, 1, 0, 3, 5, 0, 3},
      {"huge population is capped", 1, 1, 1e12, 0, 0, SpawnManager::kMaxSpawnRecordsPerSpecies, 0},
      {"infinite population is capped", 1, 1, 1e300, 0, 0, SpawnManager::kMaxSpawnRecordsPerSpecies,
       0},
      {"NaN population decides nothing", 1, 1, kNaN, 0, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The dead band ignores a difference of 1 at a target of 40 and of 4 at 100, where 6 is made
    // up in full. A target of 1 with nothing there is also one short, yet it must spawn. Both maps
    // are overwritten for each row, as one fixture serves the whole table.
    present_ = {{kHare, Creatures(c.present)}};
    pending_ = {{kHare, c.pending}};
    const SpawnDecision decision = Evaluate(PatchOf(c.chunks, c.population), c.loaded);
    EXPECT_THAT(decision.Spawn, SizeIs(c.spawns));
    // Pending creatures add to a surplus but cannot be removed: 3 present and 5 pending against a
    // target of 0 despawn 3, not 8.
    EXPECT_THAT(decision.Despawn, SizeIs(c.despawns));
  }
}

TEST_F(SpawnManagerTest, SurplusDespawnsFromTheEndOfThePresentList) {
  present_ = {{kHare, Creatures(43)}};
  const SpawnDecision decision = Evaluate(PatchOf(1, 40), 1);
  // The 43 creatures run from c100 to c142. Against a target of 40 the surplus of 3 is taken from
  // the back, last one first.
  EXPECT_THAT(decision.Despawn, ElementsAre("c142", "c141", "c140"));
  EXPECT_THAT(decision.Spawn, IsEmpty());
}

TEST_F(SpawnManagerTest, SpeciesWithoutCodesOnlyDespawns) {
  HabitatPatch patch = PatchOf(1, 10);
  patch.Populations["mod:fox"] = 1;
  present_ = {{"mod:fox", Creatures(4)}};
  // With an empty code list the fox cannot be spawned, but despawning needs no code: 4 present
  // against a target of 1 still give 3.
  codes_["mod:fox"] = std::make_shared<const std::vector<WeightedCode>>();
  const SpawnDecision decision = Evaluate(patch, 1);
  EXPECT_THAT(decision.Spawn, SizeIs(10));  // The hare, which has a code.
  EXPECT_THAT(decision.Despawn, SizeIs(3));
  for (const store::EcoEntity& entity : decision.Spawn) EXPECT_EQ(entity.SpeciesID, kHare);
}

TEST_F(SpawnManagerTest, PresentCreaturesOfSpeciesWithoutPopulationAreLeftAlone) {
  // The settlers have no entry in Populations, which differs from an entry of 0: that one despawns
  // what is present, as a row of DecisionCounts shows.
  present_ = {{"mod:settler", Creatures(5)}};
  const SpawnDecision decision = Evaluate(PatchOf(1, 0), 1);
  EXPECT_THAT(decision.Despawn, IsEmpty());
  EXPECT_THAT(decision.Spawn, IsEmpty());
}

// ---- EvaluateForPatch: what ----------------------------------------------------------

TEST_F(SpawnManagerTest, SpawnedCreatureTemplate) {
  struct Case {
    const char* name;
    std::optional<LifecycleConfig> lifecycle;
    double birthTime;
  };
  // Birth lies one day further back than maturity, with days turned into hours: 1000 - (10 + 1) *
  // 24 = 736. The creature is thus past maturity, in keeping with the adult stage checked below.
  const Case kCases[] = {
      {"maturity 10 days", Maturity(10), 736},
      {"no lifecycle: 30 days", std::nullopt, 1000 - 31 * 24},
      {"maturity 0 counts as 30 days", Maturity(0), 1000 - 31 * 24},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    params_ = ParamsOf(WithLifecycle(c.lifecycle));
    const SpawnDecision decision = Evaluate(PatchOf(1, 1), 1, 1000);
    ASSERT_THAT(decision.Spawn, SizeIs(1));
    const store::EcoEntity& e = decision.Spawn[0];
    EXPECT_EQ(e.BirthTime, c.birthTime);
    EXPECT_EQ(e.AgeStage, "adult");
    EXPECT_EQ(e.SpeciesID, kHare);
    EXPECT_EQ(e.OwnerModID, "mod");
    EXPECT_EQ(e.SimState, "idle");
    EXPECT_EQ(e.Health, 20);
    EXPECT_EQ(e.Saturation, 10);
    EXPECT_EQ(e.VsCode, "game:hare");
    EXPECT_FALSE(e.Tags.has_value());
    EXPECT_FALSE(e.Home.has_value());
    EXPECT_FALSE(e.Herd.has_value());
    EXPECT_EQ(e.LastBreedTime, 0);
    EXPECT_TRUE(e.ParentUUID.empty());
    EXPECT_TRUE(e.AddonData.empty());

    // "<species>-<decimal in [0, 2^63)>".
    const std::string prefix = std::string(kHare) + "-";
    // With position 0, rfind can match just at the start, so this is a prefix test. It is fatal
    // because the digits below are cut off at the prefix length.
    ASSERT_EQ(e.UUID.rfind(prefix, 0), 0u) << e.UUID;
    const std::string digits = e.UUID.substr(prefix.size());
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    EXPECT_EQ(error, std::errc());
    // from_chars stops at the first non-digit without an error, so the end pointer is what rules
    // out trailing text.
    EXPECT_EQ(end, digits.data() + digits.size()) << e.UUID;
    EXPECT_LT(number, uint64_t{1} << 63);
  }
}

TEST_F(SpawnManagerTest, GroupsOfLeaderFollowersAndCompanions) {
  params_ = ParamsOf(WithGroup(Group(4, 0, {"game:leveret"})));
  const SpawnDecision decision = Evaluate(PatchOf(1, 6), 1);
  ASSERT_THAT(decision.Spawn, SizeIs(6));
  std::vector<std::string> codes;
  for (const store::EcoEntity& e : decision.Spawn) codes.push_back(e.VsCode);
  // A group size of 4 means a leader and three followers. The companion comes on top of that size
  // but uses up one of the 6 wanted spawns, so the second group ends after its leader.
  EXPECT_THAT(codes, ElementsAre("game:hare", "game:hare", "game:hare", "game:hare", "game:leveret",
                                 "game:hare"));

  // Followers and the companion stand within 5 blocks of their leader.
  const store::EcoEntity& leader = decision.Spawn[0];
  for (int i = 1; i <= 4; ++i) {
    const store::EcoEntity& e = decision.Spawn[static_cast<size_t>(i)];
    EXPECT_LE(std::fabs(e.X - leader.X), 5) << i;
    EXPECT_LE(std::fabs(e.Z - leader.Z), 5) << i;
    EXPECT_EQ(e.Y, leader.Y) << i;
  }
  std::set<std::string> uuids;
  for (const store::EcoEntity& e : decision.Spawn) uuids.insert(e.UUID);
  EXPECT_THAT(uuids, SizeIs(6));
}

TEST_F(SpawnManagerTest, EveryGroupOfOneCallHasTheSameSize) {
  // The size is rolled once per species and call. Each group ends with its
  // companion, so equal gaps between companions mean equal groups.
  params_ = ParamsOf(WithGroup(Group(3, 2, {"c"})));
  // Sizes run from 1 to 5, so a group with its companion has at most 6 members and 12 spawns hold
  // at least two whole groups, enough for one gap. Fewer spawns could break the assertion on the
  // companion count.
  for (int call = 0; call < 20; ++call) {
    const SpawnDecision decision = Evaluate(PatchOf(1, 12), 1);
    ASSERT_THAT(decision.Spawn, SizeIs(12));
    std::vector<size_t> companions;
    for (size_t i = 0; i < decision.Spawn.size(); ++i) {
      if (decision.Spawn[i].VsCode == "c") companions.push_back(i);
    }
    ASSERT_GE(companions.size(), 2u);
    const size_t groupLength = companions[0] + 1;  // Leader, followers, companion.
    for (size_t i = 1; i < companions.size(); ++i) {
      EXPECT_EQ(companions[i] - companions[i - 1], groupLength) << "call " << call;
    }
  }
}

TEST_F(SpawnManagerTest, ClimateSteersLeadersButNeverPreventsThem) {
  // Chunk (0,0) is too thin for MinForestOrShrubs 0.5; chunk (1,0) passes.
  terrain_.Store(*Node(0, 0, 60, 0.2f, 0.2f));
  terrain_.Store(*Node(1, 0, 90, 0.4f, 0.3f));
  HabitatPatch patch = PatchOf(2, 20);

  // Forest and shrubs are added for this bound: 0.2 + 0.2 = 0.4 fails 0.5, while 0.4 + 0.3 = 0.7
  // passes it but fails the later 0.9. The chunks differ in height, so Y 90 also shows which one
  // was used.
  climates_ = {{kHare, ClimateRange{.MinForestOrShrubs = 0.5f}}};
  SpawnDecision decision = Evaluate(patch, 2);
  ASSERT_THAT(decision.Spawn, SizeIs(20));
  for (const store::EcoEntity& e : decision.Spawn) {
    EXPECT_THAT(e.X, AllOf(Ge(32), Lt(64)));
    EXPECT_THAT(e.Z, AllOf(Ge(0), Lt(32)));
    EXPECT_EQ(e.Y, 90);
  }

  // No chunk passes: every leader still lands in a chunk of the patch, at 70.
  climates_ = {{kHare, ClimateRange{.MinForestOrShrubs = 0.9f}}};
  decision = Evaluate(patch, 2);
  ASSERT_THAT(decision.Spawn, SizeIs(20));
  for (const store::EcoEntity& e : decision.Spawn) {
    EXPECT_THAT(e.X, AllOf(Ge(0), Lt(64)));
    EXPECT_THAT(e.Z, AllOf(Ge(0), Lt(32)));
    EXPECT_EQ(e.Y, 70);
  }
}

TEST_F(SpawnManagerTest, SameSeedSameDecision) {
  store::EntityStore otherEntities;
  SpawnManager other(otherEntities, &terrain_, kSeed);
  const HabitatPatch patch = PatchOf(4, 7);
  // Both managers must be unused here: an earlier draw on just one of them would shift its whole
  // decision.
  const SpawnDecision a = Evaluate(patch, 4);
  const SpawnDecision b = other.EvaluateForPatch(present_, patch, codes_, climates_, params_,
                                                 pending_, owners_, 4, 1000);
  ASSERT_THAT(a.Spawn, SizeIs(7));
  EXPECT_EQ(a.Spawn, b.Spawn);
}

// A deficit beyond the records an evaluation may make is decided in full all
// the same: records for the first ones, the rest counted as unmade.
TEST_F(SpawnManagerTest, SpawnsBeyondTheRecordLimitAreCountedUnmade) {
  struct Case {
    const char* name;
    double population;
    int64_t maxRecords;
    size_t spawns;
    int64_t unmade;
  };
  // Records and unmade spawns add up to the deficit. Without a limit, 1500 stops at 1000 records
  // and leaves 500. A limit of 0 or below makes no record but still reports the whole deficit. The
  // last row can be compared exactly because a double holds the integer 1e15 without rounding.
  const Case kCases[] = {
      {"within the limit", 5, 8, 5, 0},
      {"at the limit", 8, 8, 8, 0},
      {"a deficit of 1,500 handed out 8 at a time", 1500, 8, 8, 1492},
      {"no room at all", 1500, 0, 0, 1500},
      {"a negative limit is no room", 3, -4, 0, 3},
      {"no limit stops at the per-species records", 1500, SpawnManager::kNoRecordLimit,
       SpawnManager::kMaxSpawnRecordsPerSpecies, 500},
      {"a huge population", 1e15, 8, 8, 1'000'000'000'000'000 - 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SpawnDecision decision =
        manager_.EvaluateForPatch(present_, PatchOf(1, c.population), codes_, climates_, params_,
                                  pending_, owners_, 1, 1000, c.maxRecords);
    EXPECT_THAT(decision.Spawn, SizeIs(c.spawns));
    if (c.unmade == 0) {
      // A species whose spawns were all made has no entry, rather than an entry of 0.
      EXPECT_THAT(decision.Unmade, IsEmpty());
    } else {
      EXPECT_EQ(decision.Unmade, (std::map<std::string, int64_t>{{kHare, c.unmade}}));
    }
  }
}

// The records of a limited decision are the first spawns of the unlimited
// one, draw for draw, across groups and species, and the spawns left out take
// no draw.
TEST_F(SpawnManagerTest, LimitedDecisionMakesTheFirstSpawnsOfTheFullOne) {
  params_ = ParamsOf(WithGroup(Group(3, 0, {"game:leveret"})));
  HabitatPatch patch = PatchOf(4, 9);
  patch.Populations["mod:fox"] = 4;
  codes_["mod:fox"] = std::make_shared<const std::vector<WeightedCode>>(
      std::vector<WeightedCode>{{"game:fox", 1}, {"game:vixen", 1}});

  store::EntityStore fullEntities;
  SpawnManager full(fullEntities, &terrain_, kSeed);
  const SpawnDecision all = full.EvaluateForPatch(present_, patch, codes_, climates_, params_,
                                                  pending_, owners_, 4, 1000);
  ASSERT_THAT(all.Spawn, SizeIs(13));
  EXPECT_THAT(all.Unmade, IsEmpty());

  // The limit of 6 is shared by the species of the call, not given to each. It also cuts into a
  // group: a full hare group is a leader, two followers and a leveret, and here just the leader
  // and one follower are made. As with full, this must be the manager's first call for the streams
  // to match.
  const SpawnDecision limited = manager_.EvaluateForPatch(present_, patch, codes_, climates_,
                                                          params_, pending_, owners_, 4, 1000, 6);
  ASSERT_THAT(limited.Spawn, SizeIs(6));
  EXPECT_EQ(limited.Spawn, std::vector<store::EcoEntity>(all.Spawn.begin(), all.Spawn.begin() + 6));
  // Foxes come first in id order (4 made), then 2 of the 9 hares.
  EXPECT_EQ(limited.Unmade, (std::map<std::string, int64_t>{{kHare, 7}}));
  // Spawns without a record take no draw.
  store::EntityStore noneEntities;
  SpawnManager none(noneEntities, &terrain_, kSeed);
  (void)none.EvaluateForPatch(present_, patch, codes_, climates_, params_, pending_, owners_, 4,
                              1000, 0);
  store::EntityStore freshEntities;
  SpawnManager fresh(freshEntities, &terrain_, kSeed);
  EXPECT_EQ(none.nearbyPosition(0, 0, 0), fresh.nearbyPosition(0, 0, 0));

  // The region variant limits its records the same way.
  const SpawnDecision region = manager_.Evaluate(present_, {{kHare, 1500}}, 0, 0, codes_, climates_,
                                                 params_, pending_, owners_, 1000, 8);
  EXPECT_THAT(region.Spawn, SizeIs(8));
  EXPECT_EQ(region.Unmade, (std::map<std::string, int64_t>{{kHare, 1492}}));
}

// ---- Evaluate (region variant) ---------------------------------------------------

TEST_F(SpawnManagerTest, RegionDecisionCounts) {
  struct Case {
    const char* name;
    double population;
    int present;
    int pending;
    size_t spawns;
    size_t despawns;
  };
  // Here the population is itself the target, with no loaded share involved. The dead band is
  // narrow: at a target of 5 a difference of 1 is ignored and 2 is already acted on. A target of 1
  // with nothing there is again let through.
  const Case kCases[] = {
      {"nothing there spawns the target", 5, 0, 0, 5, 0},
      {"population 1 with nothing there", 1, 0, 0, 1, 0},
      {"below half a creature", 0.4, 0, 0, 0, 0},
      {"one short is ignored", 5, 4, 0, 0, 0},
      {"two short spawns two", 5, 3, 0, 2, 0},
      {"one pending short is ignored", 5, 0, 4, 0, 0},
      {"one over is ignored", 5, 6, 0, 0, 0},
      {"two over despawns two", 5, 7, 0, 0, 2},
      {"no band of 2 for large targets", 40, 37, 0, 3, 0},
      {"huge population is capped", 1e18, 0, 0, SpawnManager::kMaxSpawnRecordsPerSpecies, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    present_ = {{kHare, Creatures(c.present)}};
    pending_ = {{kHare, c.pending}};
    const SpawnDecision decision =
        manager_.Evaluate(present_, {{kHare, c.population}}, 2, -1, codes_, climates_, params_,
                          pending_, owners_, 1000);
    EXPECT_THAT(decision.Spawn, SizeIs(c.spawns));
    EXPECT_THAT(decision.Despawn, SizeIs(c.despawns));
  }
}

TEST_F(SpawnManagerTest, RegionLeadersGoToKnownChunksOrNearTheCentre) {
  // No terrain in region (2, -1): within 32 blocks of its centre (640, -128).
  SpawnDecision decision =
      manager_.Evaluate({}, {{kHare, 10}}, 2, -1, codes_, {}, {}, {}, owners_, 1000);
  ASSERT_THAT(decision.Spawn, SizeIs(10));
  // A region is 256 blocks wide, so region (2, -1) has its centre at X 2 * 256 + 128 = 640 and Z
  // -256 + 128 = -128.
  for (const store::EcoEntity& e : decision.Spawn) {
    EXPECT_THAT(e.X, AllOf(Ge(608), Lt(672)));
    EXPECT_THAT(e.Z, AllOf(Ge(-160), Lt(-96)));
    EXPECT_EQ(e.Y, 70);
  }

  // A known chunk of the region, (16, -3), takes every leader.
  terrain_.Store(*Node(16, -3, 81));
  decision = manager_.Evaluate({}, {{kHare, 10}}, 2, -1, codes_, {}, {}, {}, owners_, 1000);
  ASSERT_THAT(decision.Spawn, SizeIs(10));
  // Chunk 16 starts at X 16 * 32 = 512 and chunk -3 spans Z -96 to -64. This area does not overlap
  // the one around the centre, so a leader placed by the fallback would fail here.
  for (const store::EcoEntity& e : decision.Spawn) {
    EXPECT_THAT(e.X, AllOf(Ge(512), Lt(544)));
    EXPECT_THAT(e.Z, AllOf(Ge(-96), Lt(-64)));
    EXPECT_EQ(e.Y, 81);
  }
}

// ---- Draws ----------------------------------------------------------------------

// Two managers with one seed: after `fn` runs on `a`, both draw alike only if
// `fn` drew nothing.
class SpawnDrawTest : public ::testing::Test {
 protected:
  // Draws once from each manager, so two streams that were level stay level and the check can be
  // repeated after every row of a table.
  void ExpectNoDraw() {
    const SpawnPosition next = a_.nearbyPosition(0, 0, 0);
    EXPECT_EQ(next, b_.nearbyPosition(0, 0, 0)) << "a draw was made";
  }

  store::EntityStore entities_;
  SpawnManager a_{entities_, nullptr, kSeed};
  SpawnManager b_{entities_, nullptr, kSeed};
};

TEST_F(SpawnDrawTest, PositionsFromChunks) {
  const std::vector<ChunkScore> scored = {{Node(3, -2, 88), 1}};
  HabitatPatch patch;
  patch.Chunks = {{-1, 5}};
  for (int i = 0; i < 200; ++i) {
    // The scored chunk and the patch chunk differ, so the ranges show which one was used. Chunk
    // (3, -2) starts at X 96, Z -64 and supplies its own height of 88. Without scored chunks,
    // patch chunk (-1, 5) gives X -32 to 0, Z 160 to 192 and the fixed height 70.
    const SpawnPosition p = a_.pickSpawnPositionFromChunks(scored, patch);
    ASSERT_THAT(p.X, AllOf(Ge(96), Lt(128)));
    ASSERT_THAT(p.Z, AllOf(Ge(-64), Lt(-32)));
    ASSERT_EQ(p.Y, 88);

    const SpawnPosition q = a_.pickSpawnPositionFromChunks({}, patch);
    ASSERT_THAT(q.X, AllOf(Ge(-32), Lt(0)));
    ASSERT_THAT(q.Z, AllOf(Ge(160), Lt(192)));
    ASSERT_EQ(q.Y, 70);

    const SpawnPosition n = a_.nearbyPosition(10, 64, -10);
    ASSERT_THAT(n.X, AllOf(Ge(5), Lt(15)));
    ASSERT_THAT(n.Z, AllOf(Ge(-15), Lt(-5)));
    ASSERT_EQ(n.Y, 64);
  }
}

TEST_F(SpawnDrawTest, PatchWithoutChunksPlacesAtTheOriginWithoutADraw) {
  EXPECT_EQ(a_.pickSpawnPositionFromChunks({}, HabitatPatch{}), (SpawnPosition{0, 70, 0}));
  ExpectNoDraw();
}

TEST_F(SpawnDrawTest, CodesByWeight) {
  const std::vector<WeightedCode> codes = {{"a", 1}, {"b", 3}};
  int b = 0;
  constexpr int kDraws = 20000;
  // The expected share is 3 / (1 + 3) = 0.75. The standard error over 20000 draws is about 0.003,
  // so 0.02 leaves ample room.
  for (int i = 0; i < kDraws; ++i) b += a_.pickWeightedCode(codes) == "b";
  EXPECT_NEAR(static_cast<double>(b) / kDraws, 0.75, 0.02);

  const std::vector<WeightedCode> zeroFirst = {{"never", 0}, {"always", 2}};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a_.pickWeightedCode(zeroFirst), "always");
}

TEST_F(SpawnDrawTest, CodeChoicesWithoutADraw) {
  struct Case {
    const char* name;
    std::vector<WeightedCode> codes;
    std::string expected;
  };
  // With one code, or weights that sum to zero or less (1 - 2 = -1), there is nothing to roll for,
  // and the first code is returned. A draw here would shift whatever the manager draws next.
  const Case kCases[] = {
      {"one code", {{"only", 0}}, "only"},
      {"weights sum to zero", {{"first", 0}, {"second", 0}}, "first"},
      {"weights sum below zero", {{"first", 1}, {"second", -2}}, "first"},
      {"no codes", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a_.pickWeightedCode(c.codes), c.expected);
    ExpectNoDraw();
  }
}

TEST_F(SpawnDrawTest, ChunksByQuality) {
  const std::vector<ChunkScore> skewed = {{Node(0, 0, 1), 0}, {Node(1, 0, 1), 0.5}};
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a_.weightedChunkPick(skewed).Chunk->ChunkX, 1);

  // Qualities summing to zero: uniform.
  const std::vector<ChunkScore> flat = {{Node(0, 0, 1), 0}, {Node(1, 0, 1), 0}};
  // When all qualities are 0, a roll over their sum could not tell the chunks apart, so each is
  // expected about half of the time.
  int second = 0;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) second += a_.weightedChunkPick(flat).Chunk->ChunkX == 1;
  EXPECT_NEAR(static_cast<double>(second) / kDraws, 0.5, 0.03);
}

TEST_F(SpawnDrawTest, SingleChunkWithoutADraw) {
  const std::vector<ChunkScore> one = {{Node(7, 7, 1), 0}};
  EXPECT_EQ(a_.weightedChunkPick(one).Chunk->ChunkX, 7);
  ExpectNoDraw();
}

TEST_F(SpawnDrawTest, GroupSizes) {
  struct Case {
    const char* name;
    float avg;
    float var;
    int expected;
    bool draws;
  };
  // An average of 0 or below gives 1 at once, ignoring the variance and leaving the stream
  // untouched. NaN does not take that way out, as comparisons with it are false: it draws and
  // still ends at 1. For 2.5, rounding to even would give 2 instead of 3. 1e30 is beyond the range
  // of int, where a plain conversion would be undefined, so the result has to be clamped.
  const Case kCases[] = {
      {"no average", 0, 5, 1, false},
      {"negative average", -3, 0, 1, false},
      {"NaN average", std::numeric_limits<float>::quiet_NaN(), 0, 1, true},
      {"2.5 rounds away from zero", 2.5f, 0, 3, true},
      {"1.5 rounds to 2", 1.5f, 0, 2, true},
      {"0.4 is at least 1", 0.4f, 0, 1, true},
      {"huge saturates", 1e30f, 0, std::numeric_limits<int>::max(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a_.rollGroupSize(Group(c.avg, c.var)), c.expected);
    // A roll with a positive average uses the same draw whatever its numbers, so this plain roll
    // brings b_ level with a_ before the streams are compared.
    if (c.draws) b_.rollGroupSize(Group(1, 0));
    ExpectNoDraw();
  }

  // 3 +- 2 covers 1 to 5, each end at half the weight of the inner sizes.
  std::map<int, int> seen;
  // The roll is spread evenly over a width of 4 and then rounded: size 3 collects 2.5 to 3.5, a
  // quarter of it, and size 1 just 1 to 1.5, an eighth.
  for (int i = 0; i < 10000; ++i) {
    ++seen[a_.rollGroupSize(Group(3, 2))];
  }
  EXPECT_EQ(seen.begin()->first, 1);
  EXPECT_EQ(seen.rbegin()->first, 5);
  // This has to come before seen[3] and seen[1] are read, because operator[] inserts a missing
  // size and would change the count.
  EXPECT_THAT(seen, SizeIs(5));
  EXPECT_NEAR(seen[3] / 10000.0, 0.25, 0.02);
  EXPECT_NEAR(seen[1] / 10000.0, 0.125, 0.02);
}

}  // namespace
}  // namespace fernmarch::simulation
