#include "simulation/population.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "simulation/catch_up_calendar.h"
#include "simulation/test_species.h"

namespace fernmarch::simulation {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WorldTimeToMonthTest, MonthBoundaries) {
  struct Case {
    double t;
    int month;
  };
  const Case kCases[] = {
      {0, 0},
      {215.9, 0},
      {216, 1},
      {2375.99, 10},
      {2376, 11},
      {2591, 11},
      {2591.999, 11},
      {2592, 0},
      {2600, 0},
      {5184 + 432, 2},
      // Negative times keep their sign: month 0 or a negative month.
      {-1, 0},
      {-216, -1},
      {-2591, -11},
      // Non-finite times cannot be placed in the year.
      {kNaN, 0},
      {kInf, 0},
      {-kInf, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(WorldTimeToMonth(c.t), c.month) << "t=" << c.t;
  }
}

TEST(ClampTest, LimitsToRange) {
  EXPECT_EQ(Clamp(5, 1, 10), 5);
  EXPECT_EQ(Clamp(-5, 1, 10), 1);
  EXPECT_EQ(Clamp(50, 1, 10), 10);
  EXPECT_EQ(Clamp(kInf, 1, 10), 10);
  // The lower bound wins when the range is empty.
  EXPECT_EQ(Clamp(5, 8, 2), 8);
  // NaN never escapes the range.
  EXPECT_EQ(Clamp(kNaN, 1, 10), 10);
}

TEST(LogisticModelTest, CatchUp) {
  // Tolerance: 1e-9 absolute, the values are closed-form.
  struct Case {
    const char* name;
    double N, K, r, t;
    double want;
  };
  const Case kCases[] = {
      {"closed form", 10, 40, 2, 2, 40 / (1 + 3 * std::exp(-4.0))},  // about 37.92
      {"above capacity returns K", 50, 40, 2, 2, 40},
      {"at capacity", 40, 40, 2, 5, 40},
      {"no capacity leaves N", 10, 0, 2, 2, 10},
      {"negative capacity leaves N", 10, -5, 2, 2, 10},
      {"no population stays", 0, 40, 2, 2, 0},
      {"negative population stays", -3, 40, 2, 2, -3},
      {"no growth rate", 10, 40, 0, 100, 10},
      {"long gap approaches K", 10, 40, 2, 1e6, 40},
  };
  for (const Case& c : kCases) {
    EXPECT_NEAR(LogisticModel::CatchUp(c.N, c.K, c.r, c.t), c.want, 1e-9) << c.name;
  }
  EXPECT_NEAR(LogisticModel::CatchUp(10, 40, 2, 2), 37.92, 0.005);
}

TEST(LogisticModelTest, SeveralGapsEqualOneOfTheSameLength) {
  double stepped = 3;
  for (int i = 0; i < 7; ++i) stepped = LogisticModel::CatchUp(stepped, 50, 0.3, 1.5);
  EXPECT_NEAR(stepped, LogisticModel::CatchUp(3, 50, 0.3, 10.5), 1e-9);
}

TEST(AreaFactorTest, Table) {
  // Tolerance: 1e-12.
  struct Case {
    int area;
    double factor;
  };
  const Case kCases[] = {{0, 0.1},    {1, 0.125}, {16, 0.5}, {64, 1},
                         {100, 1.25}, {144, 1.5}, {256, 1.5}};
  for (const Case& c : kCases) {
    EXPECT_NEAR(AreaFactor(c.area), c.factor, 1e-12) << "area=" << c.area;
  }
}

TEST(SeasonalFactorTest, ZeroEntries) {
  SpeciesParams flat;  // All twelve entries 0: no seasonal variation.
  SpeciesParams winterBreak;
  winterBreak.SeasonalPresence = {0, 0, 0.5, 1, 1, 1, 1, 1, 1, 0.5, 0, 0};

  for (int m = 0; m < 12; ++m) EXPECT_EQ(SeasonalFactor(flat, m), 1) << m;
  EXPECT_EQ(SeasonalFactor(winterBreak, 0), 0);
  EXPECT_EQ(SeasonalFactor(winterBreak, 11), 0);
  EXPECT_EQ(SeasonalFactor(winterBreak, 2), 0.5);
  EXPECT_EQ(SeasonalFactor(winterBreak, 5), 1);
  // A month outside 0 to 11 reads month 0.
  winterBreak.SeasonalPresence[0] = 0.25;
  EXPECT_EQ(SeasonalFactor(winterBreak, -1), 0.25);
  EXPECT_EQ(SeasonalFactor(winterBreak, 12), 0.25);
  EXPECT_EQ(SeasonalFactors(winterBreak)[10], 0);
  EXPECT_EQ(SeasonalFactors(flat)[10], 1);
}

TEST(HuntingFactorTest, Table) {
  const std::map<std::string, double> pressure = {
      {"half", 0.5}, {"full", 1}, {"none", 0}, {"negative", -0.5}};
  struct Case {
    const char* species;
    double factor;
  };
  const Case kCases[] = {
      {"half", 0.65}, {"full", 0.3}, {"none", 1}, {"negative", 1}, {"absent", 1}};
  for (const Case& c : kCases) {
    EXPECT_NEAR(HuntingFactor(pressure, c.species), c.factor, 1e-12) << c.species;
  }
}

TEST(BoundsForTest, ScaledByAreaNeverBelowOne) {
  const SpeciesParams prey = TestPreyParams();  // MinPop 2, MaxPop 60.
  struct Case {
    double c;
    double floor, ceiling;
  };
  const Case kCases[] = {{1, 2, 60}, {1.5, 3, 90}, {0.125, 1, 7.5}, {0.1, 1, 6}};
  for (const Case& c : kCases) {
    const PopulationBounds bounds = BoundsFor(prey, c.c);
    EXPECT_DOUBLE_EQ(bounds.Floor, c.floor) << c.c;
    EXPECT_DOUBLE_EQ(bounds.Ceiling, c.ceiling) << c.c;
  }
  SpeciesParams inverted;
  inverted.MinPop = 10;
  inverted.MaxPop = 4;
  const PopulationBounds bounds = BoundsFor(inverted, 1);
  EXPECT_EQ(bounds.Floor, 10);
  EXPECT_EQ(bounds.Ceiling, 10);
}

// The two test species in a registry and a population map.
class PredatorPreyTest : public ::testing::Test {
 protected:
  PredatorPreyTest() {
    registry_[kTestPreyID] = std::make_shared<const SpeciesParams>(TestPreyParams());
    registry_[kTestPredatorID] = std::make_shared<const SpeciesParams>(TestPredatorParams());
  }

  const SpeciesParams& prey() const { return *registry_.at(kTestPreyID); }
  const SpeciesParams& predator() const { return *registry_.at(kTestPredatorID); }

  SpeciesParamsMap registry_;
};

TEST_F(PredatorPreyTest, OneStepHollingTypeII) {
  // Prey 20, predator 5, dt 1, s 1, 64-chunk patch (K 40 and 6). The
  // functional response at 20 prey is 0.5 * 20 / (0.1 * 0.5 * 20 + 1) = 5.
  const std::map<std::string, double> snapshot = {{kTestPreyID, 20}, {kTestPredatorID, 5}};
  // Prey: growth 20, loss 25.
  EXPECT_NEAR(RosenzweigMacArthurTick(kTestPreyID, prey(), snapshot, registry_, 20, 40, 1, 1), 15,
              1e-12);
  // Predator: growth 1/6, gain 5.
  EXPECT_NEAR(RosenzweigMacArthurTick(kTestPredatorID, predator(), snapshot, registry_, 5, 6, 1, 1),
              5 + 1.0 / 6 + 5, 1e-12);
}

TEST_F(PredatorPreyTest, StepEdgeCases) {
  struct Case {
    const char* name;
    const char* species;
    std::map<std::string, double> snapshot;
    double N, K, dt, s;
    double want;
  };
  const Case kCases[] = {
      {"no predators present: logistic growth only",
       kTestPreyID,
       {{kTestPreyID, 20}},
       20,
       40,
       1,
       1,
       40},
      {"no prey present: predator only grows",
       kTestPredatorID,
       {{kTestPredatorID, 3}},
       3,
       6,
       1,
       1,
       3 + 0.5 * 0.2 * 3},
      {"immune predator loses nothing to itself",
       kTestPredatorID,
       {{kTestPredatorID, 6}, {kTestPreyID, 0}},
       6,
       6,
       1,
       1,
       6},
      {"seasonal factor scales growth", kTestPreyID, {}, 20, 40, 1, 0.5, 30},
      {"half step halves everything",
       kTestPreyID,
       {{kTestPreyID, 20}, {kTestPredatorID, 5}},
       20,
       40,
       0.5,
       1,
       17.5},
      {"never below zero", kTestPreyID, {{kTestPredatorID, 500}}, 20, 40, 1, 1, 0},
      {"no population returned as is", kTestPreyID, {{kTestPredatorID, 5}}, -2, 40, 1, 1, -2},
      {"no capacity returned as is", kTestPreyID, {{kTestPredatorID, 5}}, 20, 0, 1, 1, 20},
  };
  for (const Case& c : kCases) {
    const SpeciesParams& species = *registry_.at(c.species);
    EXPECT_NEAR(
        RosenzweigMacArthurTick(c.species, species, c.snapshot, registry_, c.N, c.K, c.dt, c.s),
        c.want, 1e-12)
        << c.name;
  }
}

TEST_F(PredatorPreyTest, UnregisteredPredatorsDoNotHunt) {
  SpeciesParamsMap preyOnly;
  preyOnly[kTestPreyID] = registry_.at(kTestPreyID);
  const std::map<std::string, double> snapshot = {{kTestPreyID, 20}, {kTestPredatorID, 5}};
  EXPECT_NEAR(RosenzweigMacArthurTick(kTestPreyID, prey(), snapshot, preyOnly, 20, 40, 1, 1), 40,
              1e-12);
}

// Month 0 halts growth; month 1 grows at rate 1 per hour.
int MonthByHalfDay(double t) { return t < 12 ? 0 : 1; }

TEST_F(PredatorPreyTest, CatchUpStepsHourByHourWithTheMonthOfEachStep) {
  SpeciesParams grower;
  grower.SpeciesID = "m:grower";
  grower.GrowthRate = 1;
  grower.SeasonalPresence[0] = 0;
  grower.SeasonalPresence[1] = 1;
  const std::map<std::string, double> none;

  // From t0 = 10, steps start at 10, 11 (month 0, no growth), 12 and 13.
  double stepped = 2;
  stepped = RosenzweigMacArthurTick(grower.SpeciesID, grower, none, registry_, stepped, 100, 1, 1);
  stepped =
      RosenzweigMacArthurTick(grower.SpeciesID, grower, none, registry_, stepped, 100, 0.5, 1);
  EXPECT_NEAR(RosenzweigMacArthurCatchUp(grower.SpeciesID, grower, none, registry_, &MonthByHalfDay,
                                         2, 100, 3.5, 10),
              stepped, 1e-12);
  // Without a month function every step reads month 0.
  EXPECT_EQ(RosenzweigMacArthurCatchUp(grower.SpeciesID, grower, none, registry_, nullptr, 2, 100,
                                       3.5, 10),
            2);
}

// WorldTimeToMonth under another address: the catch-up asks it on every step.
int CalendarMonthAskedEveryStep(double t) { return WorldTimeToMonth(t); }

// With WorldTimeToMonth the catch-up asks for the month only near month
// boundaries; the result must be the same, to the bit, as asking every step,
// wherever the gap starts and ends, before and after world time 0.
TEST_F(PredatorPreyTest, CatchUpWithTheCalendarMatchesAskingEveryStep) {
  SpeciesParams grower;
  grower.SpeciesID = "m:grower";
  grower.GrowthRate = 0.01;
  grower.SeasonalPresence = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.2};
  const std::map<std::string, double> none;
  const double kStarts[] = {0,          0.25,  215,          215.5,  216,       -216,
                            -215.99,    -0.5,  2591.9,       2592.5, 1e6 + 0.3, -1e6 - 0.7,
                            5e14 + 0.5, -5e14, 0x1p50 - 300, 0x1p52};
  const double kGaps[] = {3.5, 216, 1000.25};
  for (double t0 : kStarts) {
    for (double dt : kGaps) {
      EXPECT_EQ(RosenzweigMacArthurCatchUp(grower.SpeciesID, grower, none, registry_,
                                           &WorldTimeToMonth, 2, 1000, dt, t0),
                RosenzweigMacArthurCatchUp(grower.SpeciesID, grower, none, registry_,
                                           &CalendarMonthAskedEveryStep, 2, 1000, dt, t0))
          << "t0 " << t0 << " dt " << dt;
    }
  }
}

TEST_F(PredatorPreyTest, CatchUpKeepsOtherSpeciesFixed) {
  const std::map<std::string, double> snapshot = {{kTestPreyID, 20}, {kTestPredatorID, 5}};
  double stepped = 5;
  for (int i = 0; i < 3; ++i) {
    stepped =
        RosenzweigMacArthurTick(kTestPredatorID, predator(), snapshot, registry_, stepped, 6, 1, 1);
  }
  EXPECT_NEAR(RosenzweigMacArthurCatchUp(kTestPredatorID, predator(), snapshot, registry_,
                                         &WorldTimeToMonth, 5, 6, 3, 100),
              stepped, 1e-12);
}

TEST_F(PredatorPreyTest, CatchUpOfAnEndlessGapChangesNothing) {
  const std::map<std::string, double> snapshot = {{kTestPreyID, 20}};
  EXPECT_EQ(RosenzweigMacArthurCatchUp(kTestPreyID, prey(), snapshot, registry_, &WorldTimeToMonth,
                                       20, 40, kInf, 100),
            20);
  EXPECT_EQ(RosenzweigMacArthurCatchUp(kTestPreyID, prey(), snapshot, registry_, &WorldTimeToMonth,
                                       20, 40, kNaN, 100),
            20);
}

TEST(LinkPredationTest, IndexedStepsMatchStepsByID) {
  // A small food web: wolves eat deer and hares, foxes eat hares (twice
  // listed), hares are eaten by both, deer are immune.
  auto make = [](std::string id, double r, double v, std::vector<PredationParams> preys) {
    SpeciesParams p;
    p.SpeciesID = std::move(id);
    p.GrowthRate = r;
    p.PredationVulnerability = v;
    p.PreysOn = std::move(preys);
    p.SeasonalPresence.fill(0.8);
    return std::make_shared<const SpeciesParams>(std::move(p));
  };
  SpeciesParamsMap registry;
  registry["w:wolf"] =
      make("w:wolf", 0.1, 0.5, {{"d:deer", 0.2, 0.3, 0.1}, {"h:hare", 0.4, 0.05, 0.2}});
  registry["f:fox"] = make("f:fox", 0.2, 1, {{"h:hare", 0.5, 0.1, 0.2}, {"h:hare", 0.1, 0.1, 0.1}});
  registry["h:hare"] = make("h:hare", 2, 1, {});
  registry["d:deer"] = make("d:deer", 0.5, 0, {});
  const std::map<std::string, double> populations = {
      {"w:wolf", 3}, {"f:fox", 4}, {"h:hare", 30}, {"d:deer", 12}};

  std::vector<SpeciesEntry> entries;
  std::vector<double> snapshot;
  for (const auto& [id, params] : registry) {
    entries.push_back({id, params.get()});
    snapshot.push_back(populations.at(id));
  }
  const std::vector<PredationLinks> links = LinkPredation(entries);
  ASSERT_EQ(links.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string id(entries[i].id);
    const double N = populations.at(id);
    EXPECT_NEAR(
        RosenzweigMacArthurTick(links[i], snapshot, N, 50, 1, 0.8),
        RosenzweigMacArthurTick(id, *entries[i].params, populations, registry, N, 50, 1, 0.8),
        1e-12)
        << id;
    EXPECT_NEAR(RosenzweigMacArthurCatchUp(links[i], snapshot, &WorldTimeToMonth, N, 50, 40, 200),
                RosenzweigMacArthurCatchUp(id, *entries[i].params, populations, registry,
                                           &WorldTimeToMonth, N, 50, 40, 200),
                1e-9)
        << id;
  }
  // Deer are immune, so they have no predator links at all.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == "d:deer") {
      EXPECT_TRUE(links[i].predators.empty());
    }
    if (entries[i].id == "h:hare") {
      EXPECT_EQ(links[i].predators.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace fernmarch::simulation

namespace fernmarch::simulation {
namespace {

// A bridge reporting a world time far in the future must not hold the engine
// in an endless catch-up: a huge gap steps through its last hundred years
// only and ends where that shorter catch-up ends.
TEST(RosenzweigMacArthurCatchUpTest, HugeGapStepsOnlyItsLastHundredYears) {
  SpeciesParams predator;
  predator.SpeciesID = "pred";
  predator.GrowthRate = 0.2;
  predator.PreysOn = {PredationParams{"prey", 0.5, 0.1, 0.2}};
  SpeciesParams prey;
  prey.SpeciesID = "prey";
  SpeciesParamsMap all;
  all["pred"] = std::make_shared<const SpeciesParams>(predator);
  all["prey"] = std::make_shared<const SpeciesParams>(prey);
  const std::map<std::string, double> populations = {{"prey", 20}, {"pred", 5}};
  const double huge = 1e300;
  const double capped = RosenzweigMacArthurCatchUp("pred", predator, populations, all, nullptr, 5,
                                                   6, kMaxCatchUpHours, 0);
  EXPECT_DOUBLE_EQ(
      RosenzweigMacArthurCatchUp("pred", predator, populations, all, nullptr, 5, 6, huge, 0),
      capped);
}

}  // namespace
}  // namespace fernmarch::simulation

namespace fernmarch::simulation {
namespace {

// The catch-up as the hourly steps define it: one step per hour from t0,
// each with the month of its start, asked every time.
double HourByHour(const PredationLinks& links, std::span<const double> snapshot, double N, double K,
                  double dt, double t0) {
  double t = t0;
  double remaining = dt;
  while (remaining > 0) {
    const double step = std::min(1.0, remaining);
    const int month = WorldTimeToMonth(t);
    const double s = links.seasonal[(month >= 0 && month < 12) ? month : 0];
    N = RosenzweigMacArthurTick(links, snapshot, N, K, step, s);
    remaining -= step;
    t += step;
  }
  return N;
}

// A small food web whose members settle in different ways over long gaps:
// one too slow to settle, one that settles at its capacity, prey that swing
// with the seasons under a predator, a predator on steady prey, prey eaten to
// nothing, and prey whose growth stops in some months.
class LongGapTest : public ::testing::Test {
 protected:
  LongGapTest() {
    Add("a:slow", 1e-5, 0, {}, Flat(1));
    Add("b:settler", 0.5, 0, {}, Flat(1));
    Add("c:seasonal-prey", 0.5, 1, {},
        {0.7, 0.7, 0.8, 1.0, 1.0, 1.0, 1.0, 1.0, 0.9, 0.8, 0.7, 0.7});
    Add("d:predator", 0.05, 0, {{"c:seasonal-prey", 0.02, 0.1, 0.1}}, Flat(1));
    Add("e:glutton", 0.2, 0, {{"f:doomed-prey", 2, 0.01, 0.1}}, Flat(1));
    Add("f:doomed-prey", 0.1, 1, {}, Flat(1));
    Add("g:winter-prey", 0.3, 1, {}, {0, 0, 0.5, 1, 1, 1, 1, 1, 0.5, 0, 0, 0});
    Add("h:winter-hunter", 0.05, 0, {{"g:winter-prey", 0.05, 0.1, 0.1}}, Flat(1));
    std::vector<SpeciesEntry> entries;
    for (const SpeciesParams& p : species_) entries.push_back({p.SpeciesID, &p});
    links_ = LinkPredation(entries);
    snapshot_ = {3, 3, 30, 4, 200, 50, 20, 2};
  }

  static std::array<double, 12> Flat(double v) {
    std::array<double, 12> presence;
    presence.fill(v);
    return presence;
  }

  void Add(std::string id, double r, double v, std::vector<PredationParams> preys,
           std::array<double, 12> presence) {
    SpeciesParams p;
    p.SpeciesID = std::move(id);
    p.GrowthRate = r;
    p.PredationVulnerability = v;
    p.PreysOn = std::move(preys);
    p.SeasonalPresence = presence;
    species_.push_back(std::move(p));
  }

  std::vector<SpeciesParams> species_;
  std::vector<PredationLinks> links_;
  std::vector<double> snapshot_;
};

// A slow species over 40,000 hours: every hour of the gap is stepped, not
// only its last ten years.
TEST_F(LongGapTest, SlowSpeciesStepsEveryHourOfAFortyThousandHourGap) {
  const double K = 40;
  const double got =
      RosenzweigMacArthurCatchUp(links_[0], snapshot_, &WorldTimeToMonth, 3, K, 40000, 700);
  EXPECT_EQ(got, HourByHour(links_[0], snapshot_, 3, K, 40000, 700));
  EXPECT_NEAR(got, LogisticModel::CatchUp(3, K, 1e-5, 40000), 1e-4);
  const double lastTenYears = HourByHour(links_[0], snapshot_, 3, K, 25920, 700 + 40000 - 25920);
  EXPECT_GT(got - lastTenYears, 0.4);
}

// Whatever the species does, skipping the steps that cannot change it gives
// the hourly result to the bit, over gaps from a few weeks to a hundred
// years, from whole, fractional and negative start times.
TEST_F(LongGapTest, SkippedStepsNeverChangeTheResult) {
  struct Gap {
    double t0;
    double dt;
  };
  const Gap kGaps[] = {
      {700.3, 1000.5}, {-3000.5, 40000}, {1e7 + 0.1, 40000}, {700.3, kMaxCatchUpHours - 0.25}};
  for (size_t i = 0; i < links_.size(); ++i) {
    for (const Gap& gap : kGaps) {
      const CatchUpCalendar calendar(&WorldTimeToMonth, gap.dt, gap.t0);
      const double N = snapshot_[i];
      const double K = 50;
      EXPECT_EQ(RosenzweigMacArthurCatchUp(links_[i], snapshot_, calendar, N, K),
                HourByHour(links_[i], snapshot_, N, K, gap.dt, gap.t0))
          << species_[i].SpeciesID << " t0 " << gap.t0 << " dt " << gap.dt;
    }
  }
}

// A gap longer than a hundred years steps through its last hundred.
TEST_F(LongGapTest, GapBeyondAHundredYearsStepsItsLastHundred) {
  const double dt = kMaxCatchUpHours + 5000.5;
  const CatchUpCalendar calendar(&WorldTimeToMonth, dt, 700);
  EXPECT_TRUE(calendar.Truncated());
  EXPECT_FALSE(CatchUpCalendar(&WorldTimeToMonth, kMaxCatchUpHours, 700).Truncated());
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_EQ(RosenzweigMacArthurCatchUp(links_[i], snapshot_, calendar, 3, 50),
              HourByHour(links_[i], snapshot_, 3, 50, kMaxCatchUpHours, 700 + 5000.5))
        << species_[i].SpeciesID;
  }
}

TEST(CatchUpCalendarTest, RunsOfTheStepsMonths) {
  using Run = CatchUpCalendar::Run;
  struct Case {
    const char* name;
    double dt;
    double t0;
    std::vector<Run> runs;
    double partial;
    int partialEntry;
  };
  const Case kCases[] = {
      {"inside one month", 10, 700, {{3, 10}}, 0, 0},
      {"across a month boundary, half an hour left", 4.5, 646.5, {{2, 2}, {3, 2}}, 0.5, 3},
      {"across the new year", 4, 2590, {{11, 2}, {0, 2}}, 0, 0},
      {"negative times read month 0", 800, -600, {{0, 800}}, 0, 0},
      {"a short gap is one partial step", 0.25, 10, {}, 0.25, 0},
      {"no gap", 0, 10, {}, 0, 0},
      {"negative gap", -5, 10, {}, 0, 0},
      {"endless gap", std::numeric_limits<double>::infinity(), 10, {}, 0, 0},
      {"gap of NaN", std::numeric_limits<double>::quiet_NaN(), 10, {}, 0, 0},
  };
  for (const Case& c : kCases) {
    const CatchUpCalendar calendar(&WorldTimeToMonth, c.dt, c.t0);
    EXPECT_EQ(calendar.Runs(), c.runs) << c.name;
    EXPECT_EQ(calendar.PartialStep(), c.partial) << c.name;
    EXPECT_EQ(calendar.PartialEntry(), c.partialEntry) << c.name;
  }
  // Without a month function every step reads month 0.
  EXPECT_EQ(CatchUpCalendar(nullptr, 3, 700).Runs(), (std::vector<Run>{{0, 3}}));
}

TEST(CatchUpCalendarTest, WholeYearsRepeatTheirRuns) {
  // Two years and a bit from the start of a year: every run but the last
  // equals the one a year later, so the runs repeat from the first.
  const CatchUpCalendar fromNewYear(&WorldTimeToMonth, 2 * 2592 + 100, 2592);
  ASSERT_EQ(fromNewYear.Runs().size(), 25u);
  EXPECT_EQ(fromNewYear.Runs()[0], (CatchUpCalendar::Run{0, 216}));
  EXPECT_EQ(fromNewYear.Runs()[24], (CatchUpCalendar::Run{0, 100}));
  EXPECT_EQ(fromNewYear.PeriodicFrom(), 0u);
  // The last run may be cut short by the end of the gap; it is not compared.
  const CatchUpCalendar shortLast(&WorldTimeToMonth, 2 * 2592 - 100, 2592);
  EXPECT_EQ(shortLast.PeriodicFrom(), 0u);
  // A first month of the gap cut short differs from the same month a year on.
  const CatchUpCalendar midMonth(&WorldTimeToMonth, 3 * 2592, 2592 + 100);
  EXPECT_EQ(midMonth.Runs().front(), (CatchUpCalendar::Run{0, 116}));
  EXPECT_EQ(midMonth.PeriodicFrom(), 1u);
}

}  // namespace
}  // namespace fernmarch::simulation
