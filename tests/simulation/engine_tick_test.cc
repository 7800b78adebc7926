/*
 * Drives the engine's tick over small hand-built patches and compares what it leaves with numbers
 * worked out by hand or with the model functions called directly. A typical test registers
 * species, stores a patch, calls TickAllPatches with a world time and reads the result through the
 * pointer the store returned. The gap between that time and the patch's LastTickTime sets the
 * step: nothing for no gap, a single step up to one hour, a catch-up beyond it. Further tests
 * cover pressure decay, migration, odd world times, concurrent access and the population history.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simulation/engine.h"
#include "simulation/patch_store.h"
#include "simulation/population.h"
#include "simulation/test_species.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "testing/engine_with_stores.h"
#include "util/logger.h"
#include "world/terrain_store.h"

namespace fernmarch::simulation {
namespace {

using PopulationMap = std::map<std::string, double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Hours 648 to 863 are month 3, where the test prey's seasonal presence is 1.
constexpr double kFullGrowthTime = 700;

// A real engine over real stores.
class EngineTickTest : public ::testing::Test {
 protected:
  // A stored patch of `area` chunks, on chunks no other patch of the test
  // holds.
  HabitatPatchPtr AddPatch(int area, double lastTickTime, PopulationMap populations = {},
                           PopulationMap pressure = {}, const std::string& id = "") {
    HabitatPatch patch;
    patch.ID = id;
    patch.HabitatType = {2, 2, 3};  // temperate-moderate-forest
    // Chunks are laid in rows of 16, so moving nextChunkX_ on by 16 gives the next patch columns
    // of its own, whatever the area.
    for (int i = 0; i < area; ++i) patch.Chunks.push_back({nextChunkX_ + i % 16, i / 16});
    nextChunkX_ += 16;
    patch.LastTickTime = lastTickTime;
    patch.Populations = std::move(populations);
    patch.HuntingPressure = std::move(pressure);
    auto stored = patches_.Add(std::move(patch));
    EXPECT_TRUE(stored.ok());
    // The caller gets the stored record itself, so changes made through the pointer are what the
    // next tick sees. An ASSERT cannot be used in a function that returns a value, hence the null
    // result on failure.
    return stored.ok() ? *stored : nullptr;
  }

  void Register(SpeciesParams params) {
    engine_.RegisterSpecies(std::move(params), {WeightedCode{"game:x", 1}}, "m");
  }

  // Keeps a missing entry apart from an entry of 0, a difference several tests depend on.
  static std::optional<double> Entry(const SpeciesValues& map, const std::string& id) {
    auto it = map.find(id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }

  // Members are built in this order: the world takes its logger from log_, and the references
  // below are bound to parts of world_.
  util::LogCapture log_;
  testing::EngineWithStores world_{log_.logger()};
  store::EventLog& events_ = world_.events;
  PatchStore& patches_ = world_.patches;
  Engine& engine_ = world_.engine;
  int nextChunkX_ = 0;
};

SpeciesParams Prey() { return TestPreyParams(); }

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
SpeciesParams PreyWith(void (*change)(SpeciesParams&)) {
  SpeciesParams params = TestPreyParams();
  change(params);
  return params;
}

// ---- Logistic model -----------------------------------------------------------

TEST_F(EngineTickTest, NewPatchIsStampedFirstAndSeededAtItsFloorNext) {
  Register(Prey());
  HabitatPatchPtr patch = AddPatch(64, 0);

  // A LastTickTime of 0 means the patch was never stepped, so this tick has no gap to work with
  // and only sets the clock.
  engine_.TickAllPatches(100);

  EXPECT_EQ(patch->LastTickTime, 100);
  EXPECT_TRUE(patch->Populations.empty());
  EXPECT_TRUE(patch->CarryingCaps.empty());

  // Month 0: presence 0.7, r = 1.4. Seeded at 2, then one step of an hour.
  engine_.TickAllPatches(101);

  EXPECT_EQ(patch->LastTickTime, 101);
  EXPECT_DOUBLE_EQ(patch->CarryingCaps.at(kTestPreyID), 40);
  // That is 2 + 0.95 * 2.8 = 4.66: the seed grows within the same tick that places it.
  EXPECT_NEAR(patch->Populations.at(kTestPreyID), 2 + (1 - 2.0 / 40) * (1.4 * 2), 1e-9);
  EXPECT_EQ(engine_.LastWorldTime(), 101);
}

TEST_F(EngineTickTest, LogisticStepsOfOnePatch) {
  // Tolerance: 1e-9 on populations and capacities.
  const double hunted = 1 - 0.7 * (0.5 * std::pow(0.5, 1.0 / 336));  // After 1 hour of decay.
  struct Case {
    const char* name;
    SpeciesParams species;
    int area;
    // Without a value the patch starts with no entry for the species.
    std::optional<double> N;
    PopulationMap pressure;
    double dt;
    double wantK;
    // Without a value the tick must leave no entry, not an entry of 0.
    std::optional<double> wantN;
  };
  // Growth in month 3 is r = 2, so 10 animals at capacity 40 gain 0.75 * 20 in an hour and reach
  // 25. The closed form over two hours uses (40 - 10) / 10 = 3 and exp(-4), about 37.9. From 100
  // animals the single step gives 100 - 1.5 * 200 = -200, which the floor of 2 replaces, while 20
  // animals would reach 40 but for the ceiling of 30.
  const Case kCases[] = {
      {"single step 10 to 25", Prey(), 64, 10, {}, 1, 40, 25},
      {"half-hour step", Prey(), 64, 10, {}, 0.5, 40, 17.5},
      {"catch-up in closed form", Prey(), 64, 10, {}, 2, 40, 40 / (1 + 3 * std::exp(-4.0))},
      {"catch-up above capacity ends at K", Prey(), 64, 50, {}, 2, 40, 40},
      {"seeded at the floor, then stepped", Prey(), 64, std::nullopt, {}, 1, 40, 2 + 0.95 * 4},
      {"non-positive entry is reseeded", Prey(), 64, -3, {}, 1, 40, 2 + 0.95 * 4},
      {"small patch scales capacity and floor", Prey(), 16, 10, {}, 1, 20, 20},
      {"one-chunk patch seeds at 1", Prey(), 1, std::nullopt, {}, 1, 5, 1 + 0.8 * 2},
      {"large patch is capped at factor 1.5", Prey(), 400, 10, {}, 1, 60, 10 + (5.0 / 6) * 20},
      {"hunting pressure lowers K and r",
       Prey(),
       64,
       10,
       {{kTestPreyID, 0.5}},
       1,
       40 * hunted,
       10 + (1 - 10 / (40 * hunted)) * (2 * hunted * 10)},
      {"single-step overshoot is held at the floor", Prey(), 64, 100, {}, 1, 40, 2},
      {"growth beyond the ceiling is held there",
       PreyWith([](SpeciesParams& p) { p.MaxPop = 30; }),
       64,
       20,
       {},
       1,
       40,
       30},
      {"month without presence stops growth",
       PreyWith([](SpeciesParams& p) { p.SeasonalPresence[3] = 0; }),
       64,
       10,
       {},
       1,
       40,
       10},
      {"all-zero presence grows as 1",
       PreyWith([](SpeciesParams& p) { p.SeasonalPresence.fill(0); }),
       64,
       10,
       {},
       1,
       40,
       25},
      {"climate suitability scales K",
       PreyWith([](SpeciesParams& p) { p.Climate = ClimateRange{.MinTemp = 10, .MaxTemp = 20}; }),
       64,
       10,
       {},
       1,
       20,
       20},
      {"capacity below 1 removes the population",
       PreyWith([](SpeciesParams& p) { p.CarryingCap = 0.9; }),
       64,
       10,
       {},
       1,
       0.9,
       std::nullopt},
      {"unsuitable climate removes the population",
       PreyWith([](SpeciesParams& p) { p.Climate = ClimateRange{.MinTemp = 30, .MaxTemp = 40}; }),
       64,
       10,
       {},
       1,
       0,
       std::nullopt},
      {"habitat list with the patch type",
       PreyWith([](SpeciesParams& p) {
         p.HabitatTypes = {"cold-dry-grass", "temperate-moderate-forest"};
       }),
       64,
       10,
       {},
       1,
       40,
       25},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    engine_.Clear();
    Register(c.species);
    PopulationMap populations;
    if (c.N) populations[kTestPreyID] = *c.N;
    HabitatPatchPtr patch = AddPatch(c.area, kFullGrowthTime, populations, c.pressure);
    // Matters to the climate cases alone: 17.5 lies halfway between the middle of the 10 to 20
    // range and its upper end, where the expected suitability is 0.5, and outside 30 to 40, where
    // it is 0.
    patch->AvgTemperature = 17.5;

    engine_.TickAllPatches(kFullGrowthTime + c.dt);

    // A capacity of 0 takes no entry: the species cannot live there.
    const std::optional<double> K = Entry(patch->CarryingCaps, kTestPreyID);
    ASSERT_EQ(K.has_value(), c.wantK > 0);
    if (K) {
      EXPECT_NEAR(*K, c.wantK, 1e-9);
    }
    const std::optional<double> N = Entry(patch->Populations, kTestPreyID);
    ASSERT_EQ(N.has_value(), c.wantN.has_value());
    if (N) {
      EXPECT_NEAR(*N, *c.wantN, 1e-9);
    }
    EXPECT_EQ(patch->LastTickTime, kFullGrowthTime + c.dt);
  }
}

TEST_F(EngineTickTest, HabitatListWithoutThePatchTypeRemovesSpecies) {
  SpeciesParams params = Prey();
  params.HabitatTypes = {"hot-wet-forest"};
  Register(params);
  SpeciesParams other = Prey();
  other.SpeciesID = "m:other";
  Register(other);
  HabitatPatchPtr patch =
      AddPatch(64, kFullGrowthTime, {{kTestPreyID, 10}, {"m:other", 10}, {"m:unregistered", 3}});
  // A capacity left from earlier, so the check below shows that the tick removes the entry rather
  // than merely not writing one.
  patch->CarryingCaps[kTestPreyID] = 40;

  engine_.TickAllPatches(kFullGrowthTime + 1);

  EXPECT_FALSE(patch->Populations.contains(kTestPreyID));
  EXPECT_FALSE(patch->CarryingCaps.contains(kTestPreyID));
  // The other species are stepped or left as they were.
  EXPECT_NEAR(patch->Populations.at("m:other"), 25, 1e-9);
  // The tick goes by the registered species, so an id it does not know keeps its population and
  // gets no capacity.
  EXPECT_EQ(patch->Populations.at("m:unregistered"), 3);
  EXPECT_FALSE(patch->CarryingCaps.contains("m:unregistered"));
}

TEST_F(EngineTickTest, SeveralTicksEqualOneOfTheSameLength) {
  // A slow grower, so that neither path is simply held at K.
  Register(PreyWith([](SpeciesParams& p) { p.GrowthRate = 0.1; }));
  HabitatPatchPtr stepped = AddPatch(64, kFullGrowthTime, {{kTestPreyID, 3}});
  HabitatPatchPtr once = AddPatch(64, kFullGrowthTime, {{kTestPreyID, 3}}, {}, "patch-0900");
  // Only the first patch sees the intermediate ticks.
  patches_.Remove(once->ID);
  // Each gap here, and the final one of 3 hours, is longer than an hour and uses the closed form,
  // whose results chain exactly. A gap of an hour or less would take a single linear step and end
  // elsewhere.
  for (double t : {702.0, 704.5, 707.0}) engine_.TickAllPatches(t);
  // While out of the store the record kept its time of 700, so the last tick sees a gap of 10
  // hours for it.
  ASSERT_TRUE(patches_.Add(*once).ok());
  // The store now holds a copy of the record, so the result has to be read from there and not
  // through the earlier pointer.
  HabitatPatchPtr onceStored = patches_.Get("patch-0900");

  engine_.TickAllPatches(710);

  EXPECT_NEAR(onceStored->Populations.at(kTestPreyID), stepped->Populations.at(kTestPreyID), 1e-9);
  EXPECT_NEAR(stepped->Populations.at(kTestPreyID), LogisticModel::CatchUp(3, 40, 0.1, 10), 1e-9);
}

// ---- Predator-prey model ------------------------------------------------------

struct PredatorPreyIds {
  const char* predator;
  const char* prey;
};

// Registers the test prey and predator under the given ids.
void RegisterPair(Engine& engine, const PredatorPreyIds& ids) {
  SpeciesParams prey = TestPreyParams();
  prey.SpeciesID = ids.prey;
  SpeciesParams predator = TestPredatorParams();
  predator.SpeciesID = ids.predator;
  // The link to the prey must follow the renamed id, or the predator would hunt a species that is
  // not registered here.
  predator.PreysOn[0].PreySpeciesID = ids.prey;
  engine.RegisterSpecies(prey, {}, "m");
  engine.RegisterSpecies(predator, {}, "m");
}

TEST_F(EngineTickTest, PredatorPreyStepReadsOneSnapshotWhateverTheOrder) {
  // Ids sorting predator first, prey first, and the built-in pair.
  const PredatorPreyIds kCases[] = {
      {kTestPredatorID, kTestPreyID}, {"a:fox", "z:hare"}, {"z:fox", "a:hare"}};
  for (const PredatorPreyIds& ids : kCases) {
    SCOPED_TRACE(ids.predator);
    engine_.Clear();
    RegisterPair(engine_, ids);
    HabitatPatchPtr patch = AddPatch(64, kFullGrowthTime, {{ids.prey, 20}, {ids.predator, 5}});

    // Prey: 20 + 20 - 25 = 15. Predator: 5 + 1/6 + 5, about 10.17, where the gain of 5 belongs to
    // 20 prey. A step that read the already reduced 15 would gain a different amount, so the id
    // order would show in the result.
    engine_.TickAllPatches(kFullGrowthTime + 1);

    // Tolerance: 1e-9. Prey: growth 20, loss 25. Predator: growth 1/6, gain 5.
    EXPECT_NEAR(patch->Populations.at(ids.prey), 15, 1e-9);
    EXPECT_NEAR(patch->Populations.at(ids.predator), 5 + 1.0 / 6 + 5, 1e-9);
    EXPECT_NEAR(patch->CarryingCaps.at(ids.predator), 6, 1e-9);
  }
}

TEST_F(EngineTickTest, PredatorPreyCatchUpStepsHourlyFromThePreviousTick) {
  RegisterTestSpecies(engine_);
  // Starts 1.5 hours before month 2 ends (prey presence 0.8), so the last
  // steps read month 3 (presence 1).
  const double t0 = 646.5;
  HabitatPatchPtr patch = AddPatch(64, t0, {{kTestPreyID, 20}, {kTestPredatorID, 5}});
  const SpeciesParamsMap registry = engine_.SpeciesSnapshot().params;
  // Copied before the tick, because the pointer shows the live record and its populations are
  // about to change.
  const PopulationMap snapshot(patch->Populations.begin(), patch->Populations.end());

  engine_.TickAllPatches(t0 + 4.5);

  // Repeats what the tick does with a long gap: one catch-up call from the old time, then the
  // bounds for a 64-chunk patch, whose area factor is 1.
  const auto want = [&](const char* id, double K) {
    const PopulationBounds bounds = BoundsFor(*registry.at(id), 1);
    return Clamp(RosenzweigMacArthurCatchUp(id, *registry.at(id), snapshot, registry,
                                            &WorldTimeToMonth, snapshot.at(id), K, 4.5, t0),
                 bounds.Floor, bounds.Ceiling);
  };
  EXPECT_NEAR(patch->Populations.at(kTestPreyID), want(kTestPreyID, 40), 1e-9);
  EXPECT_NEAR(patch->Populations.at(kTestPredatorID), want(kTestPredatorID, 6), 1e-9);
}

// The hourly predator-prey steps of `id` in a 64-chunk patch without hunting
// over dt hours from t0, against populations that stay fixed, clamped as the
// tick clamps them.
double HourByHour(const SpeciesParamsMap& registry, const PopulationMap& snapshot,
                  const std::string& id, double K, double dt, double t0) {
  const SpeciesParams& species = *registry.at(id);
  double N = snapshot.at(id);
  double t = t0;
  // A gap of 4.5 hours becomes four steps of one hour and a last one of half an hour.
  for (double remaining = dt; remaining > 0;) {
    const double step = std::min(1.0, remaining);
    // Only the species' own N moves on from step to step; the others are read from the snapshot
    // for the whole gap. The month is taken at the start of each step.
    N = RosenzweigMacArthurTick(id, species, snapshot, registry, N, K, step,
                                SeasonalFactor(species, WorldTimeToMonth(t)));
    remaining -= step;
    t += step;
  }
  const PopulationBounds bounds = BoundsFor(species, 1);
  return Clamp(N, bounds.Floor, bounds.Ceiling);
}

// A species that grows by 1e-5 an hour is far from settled after 40,000
// hours: the whole gap is stepped, not only its last ten years.
TEST_F(EngineTickTest, SlowSpeciesIsSteppedThroughAFortyThousandHourGap) {
  RegisterTestSpecies(engine_);
  Register(PreyWith([](SpeciesParams& p) {
    p.SpeciesID = "m:slow";
    p.GrowthRate = 1e-5;
    p.PredationVulnerability = 0;
  }));
  const double t0 = kFullGrowthTime;
  HabitatPatchPtr patch =
      AddPatch(64, t0, {{kTestPreyID, 20}, {kTestPredatorID, 5}, {"m:slow", 3}});
  const SpeciesParamsMap registry = engine_.SpeciesSnapshot().params;
  const PopulationMap snapshot(patch->Populations.begin(), patch->Populations.end());

  engine_.TickAllPatches(t0 + 40000);

  const double slow = patch->Populations.at("m:slow");
  // Compared for exact equality: the tick must take the same steps in the same order, since even a
  // regrouped sum could differ in the last digits.
  EXPECT_EQ(slow, HourByHour(registry, snapshot, "m:slow", 40, 40000, t0));
  EXPECT_EQ(patch->Populations.at(kTestPreyID),
            HourByHour(registry, snapshot, kTestPreyID, 40, 40000, t0));
  EXPECT_EQ(patch->Populations.at(kTestPredatorID),
            HourByHour(registry, snapshot, kTestPredatorID, 6, 40000, t0));
  // Ten years alone leave it more than 0.4 lower.
  EXPECT_GT(slow - HourByHour(registry, snapshot, "m:slow", 40, 25920, t0 + 40000 - 25920), 0.4);
  // 40,000 hours lie below the limit of 259,200, so no line about a shortened gap may appear.
  EXPECT_FALSE(log_.Contains("100 years"));
}

// Beyond a hundred years only the last hundred are stepped, with one line
// for the tick.
TEST_F(EngineTickTest, GapBeyondAHundredYearsStepsTheLastHundredAndSaysSo) {
  RegisterTestSpecies(engine_);
  const double t0 = kFullGrowthTime;
  // 259,200 + 800 = 260,000 hours, the gap the log line has to name.
  const double dt = kMaxCatchUpHours + 800;
  HabitatPatchPtr first = AddPatch(64, t0, {{kTestPreyID, 20}, {kTestPredatorID, 5}});
  HabitatPatchPtr second = AddPatch(64, t0, {{kTestPreyID, 20}, {kTestPredatorID, 5}});
  const SpeciesParamsMap registry = engine_.SpeciesSnapshot().params;
  const PopulationMap snapshot(first->Populations.begin(), first->Populations.end());

  engine_.TickAllPatches(t0 + dt);

  const PopulationBounds bounds = BoundsFor(*registry.at(kTestPredatorID), 1);
  // The 800 hours dropped are the oldest ones. The steps start at t0 + 800 and end at the tick's
  // time, so the months they read are those of the last hundred years.
  EXPECT_EQ(
      first->Populations.at(kTestPredatorID),
      Clamp(RosenzweigMacArthurCatchUp(kTestPredatorID, *registry.at(kTestPredatorID), snapshot,
                                       registry, &WorldTimeToMonth, snapshot.at(kTestPredatorID), 6,
                                       kMaxCatchUpHours, t0 + 800),
            bounds.Floor, bounds.Ceiling));
  EXPECT_EQ(second->Populations.at(kTestPredatorID), first->Populations.at(kTestPredatorID));
  // Both patches exceed the limit, yet the tick writes a single line that counts them and gives
  // the longest gap.
  EXPECT_EQ(log_.CountContaining("Simulation: predator-prey catch-up stepped only the last 259200 "
                                 "hours (100 years) of a longer gap (patches=2, longest "
                                 "gap=260000 hours)"),
            1);
}

// One tick takes at most kMaxCatchUpStepsPerTick catch-up steps: a patch of
// 20 species that never settle is stepped through the hours that fit and
// finishes on the next tick, exactly as if a tick had come at that hour.
TEST_F(EngineTickTest, CatchUpBeyondTheStepBudgetGoesOnOverLaterTicks) {
  // Eighteen slow species and the test pair make the 20 that the budget is divided by below. Two
  // engines need the same set, hence the lambda.
  const auto registerAll = [](Engine& engine) {
    RegisterTestSpecies(engine);
    for (int i = 0; i < 18; ++i) {
      SpeciesParams slow = PreyWith([](SpeciesParams& p) {
        p.GrowthRate = 1e-5;
        p.PredationVulnerability = 0;
      });
      slow.SpeciesID = "m:slow-" + std::to_string(10 + i);
      engine.RegisterSpecies(slow, {}, "m");
    }
  };
  const double t0 = kFullGrowthTime;
  // An hour costs one step for each of the 20 species, so this is the number of whole hours one
  // tick can afford. The division is done in integers before the cast, which drops a partial hour.
  const double fit = static_cast<double>(kMaxCatchUpStepsPerTick / 20);
  // Half as much again as one tick can take, so the first tick falls short and the second has
  // enough budget for the rest.
  const double end = t0 + fit + fit / 2;
  PopulationMap start = {{kTestPreyID, 20}, {kTestPredatorID, 5}};
  for (int i = 0; i < 18; ++i) start["m:slow-" + std::to_string(10 + i)] = 3;

  registerAll(engine_);
  HabitatPatchPtr patch = AddPatch(64, t0, start);
  engine_.TickAllPatches(end);
  // The patch is stamped with the hour it reached, not with the tick's time; that is what lets the
  // next tick go on from there.
  EXPECT_EQ(patch->LastTickTime, t0 + fit);
  EXPECT_TRUE(log_.Contains(
      "Simulation: predator-prey catch-up goes on over later ticks (patches behind=1; at most " +
      std::to_string(kMaxCatchUpStepsPerTick) + " steps a tick)"));
  // The world time is the same as before, but the patch is still behind it and so has a gap left
  // to step.
  engine_.TickAllPatches(end);
  EXPECT_EQ(patch->LastTickTime, end);
  EXPECT_TRUE(log_.Contains("Simulation: predator-prey catch-up done"));

  // The same patch ticked at the hour the budget ran out, then at the end.
  util::LogCapture otherLog;
  // A second world with its own log, so that the check for a missing log line is not disturbed by
  // the first engine.
  testing::EngineWithStores other(otherLog.logger());
  registerAll(other.engine);
  HabitatPatch copy;
  copy.HabitatType = {2, 2, 3};
  for (int i = 0; i < 64; ++i) copy.Chunks.push_back({i % 16, i / 16});
  copy.LastTickTime = t0;
  copy.Populations = start;
  HabitatPatchPtr twin = *other.patches.Add(std::move(copy));
  other.engine.TickAllPatches(t0 + fit);
  other.engine.TickAllPatches(end);
  EXPECT_FALSE(otherLog.Contains("goes on over later ticks"));
  // Exact equality shows that the continued catch-up takes a new snapshot at the hour it stopped,
  // just as a tick arriving at that hour does.
  EXPECT_EQ(PopulationMap(patch->Populations.begin(), patch->Populations.end()),
            PopulationMap(twin->Populations.begin(), twin->Populations.end()));
}

TEST_F(EngineTickTest, PredatorsWithoutCapacityNeitherEatNorAreEaten) {
  RegisterTestSpecies(engine_);
  SpeciesParams restricted = TestPredatorParams();
  restricted.SpeciesID = "m:desert-fox";
  restricted.HabitatTypes = {"hot-arid-barren"};
  engine_.RegisterSpecies(restricted, {}, "m");
  HabitatPatchPtr patch = AddPatch(64, kFullGrowthTime,
                                   {{kTestPreyID, 20}, {kTestPredatorID, 5}, {"m:desert-fox", 50}});

  engine_.TickAllPatches(kFullGrowthTime + 1);

  // The same 15 as with the test pair alone. Fifty more predators would have eaten far more, so a
  // species the patch type excludes must be out of the step before any prey is counted.
  EXPECT_NEAR(patch->Populations.at(kTestPreyID), 15, 1e-9);
  EXPECT_FALSE(patch->Populations.contains("m:desert-fox"));
}

// ---- Hunting pressure -----------------------------------------------------------

TEST_F(EngineTickTest, HuntingPressureDecaysWithAHalfLifeOf336Hours) {
  // Tolerance: 1e-9.
  struct Case {
    const char* name;
    double lastTick;
    double worldTime;
    std::optional<double> want;
  };
  // The cut is at 0.01. Starting from 1, 2,232 hours leave about 0.01001 and the entry stays; one
  // hour more leaves about 0.00999 and it goes.
  const Case kCases[] = {
      {"one half-life", 1000, 1336, 0.5},
      {"just above the cut after 2,232 hours", 1000, 3232, std::pow(0.5, 2232.0 / 336)},
      {"below the cut after 2,233 hours", 1000, 3233, std::nullopt},
      {"no time passed", 1000, 1000, 1},
      {"world time before the last tick", 1000, 900, 1},
      {"patch not stepped yet keeps its pressure", 0, 5000, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    patches_.Clear();
    HabitatPatchPtr patch = AddPatch(64, c.lastTick, {}, {{"m:hunted", 1.0}});

    engine_.TickAllPatches(c.worldTime);

    const std::optional<double> pressure = Entry(patch->HuntingPressure, "m:hunted");
    ASSERT_EQ(pressure.has_value(), c.want.has_value());
    if (pressure) {
      EXPECT_NEAR(*pressure, *c.want, 1e-9);
    }
  }
}

TEST_F(EngineTickTest, DecayOverSeveralTicksEqualsOneTick) {
  HabitatPatchPtr stepped = AddPatch(64, 1000, {}, {{"m:hunted", 0.8}, {"m:other", 0.15}});
  // The last tick at 2336 adds a fifth gap, which brings this patch to the same 1,336 hours as the
  // other one.
  for (double t : {1100.0, 1250.5, 1700.0, 2000.0}) engine_.TickAllPatches(t);
  // Added after the earlier ticks but stamped 1000, so the next tick decays it over 1,336 hours in
  // one go.
  HabitatPatchPtr once = AddPatch(64, 1000, {}, {{"m:hunted", 0.8}, {"m:other", 0.15}});

  engine_.TickAllPatches(2336);

  EXPECT_NEAR(stepped->HuntingPressure.at("m:hunted"), once->HuntingPressure.at("m:hunted"), 1e-12);
  EXPECT_NEAR(once->HuntingPressure.at("m:hunted"), 0.8 * std::pow(0.5, 1336.0 / 336), 1e-12);
  // 0.15 fell below the cut on both paths.
  EXPECT_FALSE(stepped->HuntingPressure.contains("m:other"));
  EXPECT_FALSE(once->HuntingPressure.contains("m:other"));
}

// ---- Time and migration -------------------------------------------------------

TEST_F(EngineTickTest, UnchangedTimeStepsNothingButStillMigrates) {
  Register(Prey());
  // Deer are not registered: only migration moves them.
  HabitatPatchPtr target = AddPatch(64, 700, {{kTestPreyID, 10}}, {}, "patch-0002");
  // No step writes a capacity for an unregistered species, and migration needs one at both ends,
  // so the test sets them by hand.
  target->CarryingCaps["m:deer"] = 10;
  // Differs from the 40 a step would compute, so a step taken by mistake would show.
  target->CarryingCaps[kTestPreyID] = 99;
  HabitatPatchPtr source = AddPatch(64, 700, {{"m:deer", 100}}, {}, "patch-0001");
  source->CarryingCaps["m:deer"] = 100;
  // The only border, with permeability 1, so the full share of 5 percent times the factor crosses
  // it.
  source->Neighbors = {{"patch-0002", 16, 1}};

  // The first pass has no previous one: factor 1.
  engine_.TickAllPatches(700);
  // 100 * 0.05 * 1 = 5 animals leave.
  EXPECT_NEAR(source->Populations.at("m:deer"), 95, 1e-9);
  EXPECT_EQ(engine_.LastMigrationTime(), 700);

  // Same time again: factor 0.1.
  engine_.TickAllPatches(700);
  // With no time passed the factor sits at its lower limit: 95 * 0.05 * 0.1 = 0.475 animals.
  EXPECT_NEAR(source->Populations.at("m:deer"), 95 - 95 * 0.05 * 0.1, 1e-9);
  EXPECT_NEAR(target->Populations.at("m:deer"), 5 + 95 * 0.05 * 0.1, 1e-9);
  // Nothing was stepped: the stale capacity and the population stand.
  EXPECT_EQ(target->Populations.at(kTestPreyID), 10);
  EXPECT_EQ(target->CarryingCaps.at(kTestPreyID), 99);
  // Only the first move (5 animals) was large enough for an event.
  EXPECT_EQ(events_.Count(), 1u);
}

TEST_F(EngineTickTest, WorldTimeBeforeAPatchsLastTickLeavesItAlone) {
  Register(Prey());
  HabitatPatchPtr patch = AddPatch(64, 1000, {{kTestPreyID, 10}}, {{kTestPreyID, 0.5}});
  // Not the capacity a step would write, so the comparison of whole records also catches a
  // recomputed one.
  patch->CarryingCaps[kTestPreyID] = 7;
  const HabitatPatch before = *patch;

  engine_.TickAllPatches(900);

  EXPECT_EQ(*patch, before);
  // The engine's own clock follows the given time backwards, although the patch keeps its later
  // stamp.
  EXPECT_EQ(engine_.LastWorldTime(), 900);
}

TEST_F(EngineTickTest, NonFiniteWorldTimeChangesNothing) {
  Register(Prey());
  // 100 animals at capacity 40 are crowded enough to migrate, so a pass run by mistake in the loop
  // below would change both patches.
  HabitatPatchPtr patch = AddPatch(64, 700, {{kTestPreyID, 100}});
  patch->CarryingCaps[kTestPreyID] = 40;
  HabitatPatchPtr neighbor = AddPatch(64, 700, {}, {}, "patch-0050");
  neighbor->CarryingCaps[kTestPreyID] = 40;
  patch->Neighbors = {{"patch-0050", 4, 1}};
  engine_.TickAllPatches(700);  // Starts the migration clock.
  // Copied after the tick at 700, which has already moved animals without stepping either patch.
  const HabitatPatch before = *patch;
  const HabitatPatch neighborBefore = *neighbor;

  for (double t : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(t);
    engine_.TickAllPatches(t);

    EXPECT_EQ(*patch, before);
    EXPECT_EQ(*neighbor, neighborBefore);
    EXPECT_EQ(engine_.LastWorldTime(), 700);
    EXPECT_EQ(engine_.LastMigrationTime(), 700);
  }
  // A later finite time steps as usual.
  engine_.TickAllPatches(701);
  EXPECT_EQ(patch->LastTickTime, 701);
}

TEST_F(EngineTickTest, TickOverAnEmptyPatchStoreOnlyMovesTheClocks) {
  RegisterTestSpecies(engine_);

  engine_.TickAllPatches(500);

  EXPECT_EQ(engine_.LastWorldTime(), 500);
  EXPECT_EQ(engine_.LastMigrationTime(), 500);
  EXPECT_EQ(patches_.Count(), 0);
  EXPECT_EQ(events_.Count(), 0u);
}

// ---- Concurrency --------------------------------------------------------------

// The tick runs while dashboard-style readers visit the patches and read
// the population history (which the tick samples into as it steps) and a
// builder-style writer adds and removes patches the tick's neighbour lists
// name. Run under ThreadSanitizer.
TEST(EngineTickConcurrencyTest, TickWithConcurrentReadersAndPatchChurn) {
  util::LogCapture log;
  testing::EngineWithStores world(log.logger());
  PatchStore& patches = world.patches;
  Engine& engine = world.engine;
  RegisterTestSpecies(engine);

  for (int i = 0; i < 20; ++i) {
    HabitatPatch patch;
    patch.ID = FormatPatchID(i + 1);
    patch.Chunks = {{i, 0}};
    // The first neighbour is the next patch of the row; the second is an id from 100 to 119 that
    // the builder thread adds and removes, so a migration target can appear or vanish between
    // ticks.
    patch.Neighbors = {{FormatPatchID(i + 2), 1, 1}, {FormatPatchID(100 + i), 1, 1}};
    ASSERT_TRUE(patches.Add(std::move(patch)).ok());
  }

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      double total = 0;
      // The sum is only checked for its sign, since the visit may fall before, between or after
      // ticks.
      engine.VisitPatches([&](const HabitatPatch& p) {
        for (const auto& [id, n] : p.Populations) total += n;
      });
      EXPECT_GE(total, 0);
      const PopulationSeries series = engine.PopulationHistory().World(kTestPreyID);
      // Times and populations are recorded together, so a reader must not see one longer than the
      // other.
      EXPECT_EQ(series.Times.size(), series.Populations.size());
      for (const double n :
           engine.PopulationHistory().Patch(FormatPatchID(3), kTestPreyID).Populations) {
        EXPECT_GE(n, 0);
      }
    }
  });
  std::thread builder([&] {
    for (int round = 0; !done.load(); ++round) {
      HabitatPatch patch;
      patch.ID = FormatPatchID(100 + round % 20);
      patch.Chunks = {{1000 + round % 20, 0}};
      EXPECT_TRUE(patches.Add(std::move(patch)).ok());
      // Removal runs 7 ids ahead of adding, so a patch lives for 13 rounds and is gone again
      // before its id comes round after 20. Early rounds remove ids that were not added yet, so
      // the result is not checked.
      patches.Remove(FormatPatchID(100 + (round + 7) % 20));
    }
  });
  for (int t = 1; t <= 200; ++t) engine.TickAllPatches(t);
  // Has to be set before the joins, as both threads loop until they see it.
  done.store(true);
  reader.join();
  builder.join();

  EXPECT_EQ(engine.LastWorldTime(), 200);
  for (int i = 0; i < 20; ++i) {
    HabitatPatchPtr p = patches.Get(FormatPatchID(i + 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->LastTickTime, 200);
  }
}

// ---- Population history ---------------------------------------------------------

TEST_F(EngineTickTest, EveryTickRecordsThePatchesInTheHistoryAndClearEmptiesIt) {
  Register(Prey());
  HabitatPatchPtr kept = AddPatch(64, 0, {}, {}, "kept");
  AddPatch(64, 0, {}, {}, "gone");
  for (double t : {100.0, 101.0, 102.0}) engine_.TickAllPatches(t);

  // A reference rather than a copy, so the later checks see what the next tick and Clear do to the
  // history.
  const PopulationHistory& history = engine_.PopulationHistory();
  const PopulationSeries series = history.Patch("kept", kTestPreyID);
  ASSERT_EQ(series.Populations.size(), 2u);  // The first tick only stamps.
  EXPECT_DOUBLE_EQ(series.Populations.back(), kept->Populations.at(kTestPreyID));
  EXPECT_LT(series.Populations.front(), series.Populations.back());
  // Both patches have the same area and start, so the world total is twice the population of one.
  EXPECT_DOUBLE_EQ(history.World(kTestPreyID).Populations.back(),
                   2 * kept->Populations.at(kTestPreyID));

  ASSERT_TRUE(patches_.Remove("gone"));
  // The history lets go of a removed patch when the next tick samples, and the world total then
  // covers the one that is left.
  engine_.TickAllPatches(103);
  EXPECT_TRUE(history.Patch("gone", kTestPreyID).Times.empty());
  EXPECT_DOUBLE_EQ(history.World(kTestPreyID).Populations.back(),
                   kept->Populations.at(kTestPreyID));

  engine_.Clear();
  EXPECT_TRUE(history.Patch("kept", kTestPreyID).Times.empty());
  EXPECT_TRUE(history.World(kTestPreyID).Times.empty());
}

}  // namespace
}  // namespace fernmarch::simulation
