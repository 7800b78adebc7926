/*
 * Pins down how a config and a clock value decide an animal's age stage and whether it is
 * carrying, and how a seeded generator decides litter sizes and newborns. Tables cover the
 * boundary values. Where chance is involved, a second generator with the same seed shows which
 * draws were made, so the number and order of draws count as behaviour and changing them can fail
 * a test.
 */
#include "simulation/lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "util/random.h"

namespace fernmarch::simulation {
namespace {

LifecycleConfig Lifecycle(double maturityDays, double lifespanDays) {
  LifecycleConfig lifecycle;
  lifecycle.MaturityDays = maturityDays;
  lifecycle.LifespanDays = lifespanDays;
  return lifecycle;
}

LifecycleConfig Litter(int min, int max) {
  LifecycleConfig lifecycle;
  lifecycle.LitterSizeMin = min;
  lifecycle.LitterSizeMax = max;
  return lifecycle;
}

TEST(LifecycleTest, StagesWithoutMaturityOrLifespan) {
  struct Case {
    double maturity;
    double lifespan;
    double age;
    std::string_view stage;
    bool pastLifespan;
  };
  const Case kCases[] = {
      {0, 100, 0, "adult", false},       // No juvenile or subadult stage.
      {0, 0, 1e6, "adult", false},       // No lifespan: never elder, never dies.
      {10, 100, -1, "juvenile", false},  // Born after the tick.
      {10, 100, 100.1, "elder", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.age);
    const LifecycleConfig lifecycle = Lifecycle(c.maturity, c.lifespan);
    EXPECT_EQ(AgeStageAt(c.age, lifecycle), c.stage);
    EXPECT_EQ(PastLifespan(c.age, lifecycle), c.pastLifespan);
  }
}

TEST(LifecycleTest, GestationLastsGestationDaysFromTheLastBreeding) {
  struct Case {
    double gestationDays;
    double lastBreedTime;
    double now;
    bool carrying;
  };
  // Days count 24 hours: 5 days from a breeding at 100 end at 100 + 5 * 24 = 220, and that hour is
  // already outside. A last breeding at 0 means never, or hour 1 would fall inside the 120 hours.
  const Case kCases[] = {
      {5, 100, 219, true},
      {5, 100, 220, false},
      {0, 100, 101, false},  // No gestation configured.
      {5, 0, 1, false},      // Never bred.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.now);
    LifecycleConfig gestation;
    gestation.GestationDays = c.gestationDays;
    EXPECT_EQ(InGestation(c.lastBreedTime, c.now, gestation), c.carrying);
  }
}

TEST(LifecycleTest, LitterSizesStayInTheirRange) {
  struct Case {
    int min;
    int max;
    int low;
    int high;
    bool draws;
  };
  // Equal or reversed bounds skip the draw. The range -4..-1 still uses the generator, although
  // each result is raised to 0.
  const Case kCases[] = {
      {3, 3, 3, 3, false},
      {5, 2, 5, 5, false},  // A maximum below the minimum: fixed at the minimum.
      {2, 4, 2, 4, true},
      {-4, -1, 0, 0, true},
      {0, 0, 0, 0, false},
      {1000000, 1000000, kMaxLitterSize, kMaxLitterSize, false},
      {INT_MIN, INT_MAX, 0, kMaxLitterSize, true},  // No overflow of the range.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
    const LifecycleConfig lifecycle = Litter(c.min, c.max);
    util::Random random(7);
    for (int i = 0; i < 50; ++i) {
      const int litter = LitterSize(lifecycle, random);
      EXPECT_GE(litter, c.low);
      EXPECT_LE(litter, c.high);
    }
    // A fixed litter takes nothing from the generator.
    util::Random untouched(7);
    // Equal next values mean that the 50 calls above left the generator where seed 7 started it.
    EXPECT_EQ(random.Int63() == untouched.Int63(), !c.draws);
  }
}

TEST(LifecycleTest, LitterRangeIncludesBothEnds) {
  const LifecycleConfig lifecycle = Litter(1, 3);
  util::Random random(11);
  // Indexed by litter size; slot 0 is there to catch a litter below the minimum of 1.
  bool seen[4] = {};
  for (int i = 0; i < 200; ++i) seen[LitterSize(lifecycle, random)] = true;
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(seen[1] && seen[2] && seen[3]);
}

TEST(LifecycleTest, OffspringTakeTheirDrawsInOrder) {
  store::EcoEntity parent;
  parent.UUID = "mother";
  parent.SpeciesID = "m:fox";
  parent.X = -100.5;
  parent.Y = 64;
  parent.Z = 2000;
  // Health, tags, home and breeding time are given to the parent to show that a newborn does not
  // inherit them: the expected child has health 20 and leaves the others unset.
  parent.Health = 3;
  parent.Tags = std::vector<std::string>{"tamed"};
  parent.Home = store::HomeData();
  parent.Home->State = "active";
  parent.LastBreedTime = 10;
  LifecycleConfig lifecycle;
  lifecycle.JuvenileEntityCode = "game:fox-kit";

  util::Random random(99);
  const store::EcoEntity child = CreateOffspring("m:fox", parent, lifecycle, "foxes", 500, random);

  // The draws go to the id, then X, then Z, and separate statements keep that order here. A draw
  // of 0.75 shifts a coordinate by 6 * 0.25 = 1.5 blocks.
  util::Random replay(99);
  store::EcoEntity expected;
  expected.UUID = "m:fox-juv-" + std::to_string(replay.Int63());
  expected.X = -100.5 + 6 * (replay.Float64() - 0.5);
  expected.Z = 2000 + 6 * (replay.Float64() - 0.5);
  expected.Y = 64;
  expected.SpeciesID = "m:fox";
  expected.OwnerModID = "foxes";
  expected.SimState = "idle";
  expected.Health = 20;
  expected.Saturation = 10;
  expected.VsCode = "game:fox-kit";
  expected.BirthTime = 500;
  expected.AgeStage = "juvenile";
  expected.ParentUUID = "mother";
  EXPECT_EQ(child, expected);
}

TEST(LifecycleTest, OffspringStayWithinThreeBlocks) {
  store::EcoEntity parent;
  parent.X = 7;
  parent.Z = -7;
  util::Random random(5);
  double minX = 1e9, maxX = -1e9;
  // X can range from 4 to 10. The bounds 4.5 and 9.5 below each need a child in the outer twelfth
  // of that range, which 500 draws are ample to reach.
  for (int i = 0; i < 500; ++i) {
    const store::EcoEntity child = CreateOffspring("s", parent, {}, "", 1, random);
    EXPECT_LT(std::abs(child.X - 7), 3.0);
    EXPECT_LT(std::abs(child.Z + 7), 3.0);
    minX = std::min(minX, child.X);
    maxX = std::max(maxX, child.X);
  }
  // The spread covers the whole range, not just one side of the parent.
  EXPECT_LT(minX, 4.5);
  EXPECT_GT(maxX, 9.5);
}

}  // namespace
}  // namespace fernmarch::simulation
