/*
 * Checks how animals spread from crowded habitat patches to their neighbours during a tick, and
 * what each move leaves in the event log. The tests store patches, tick an engine, then read
 * populations through the handles kept from storing, or events from the log, newest first. The
 * amount sent depends on the starting population, the elapsed time, the edge's share of the total
 * border and its permeability. Moves are worked out from the populations at the start of the tick,
 * so an inflow never feeds an outflow of the same tick.
 */
#include "simulation/migration_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simulation/patch_store.h"
#include "store/event_log.h"

namespace fernmarch::simulation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kDeer[] = "m:deer";

// Patches added to a real store, a real event log and the migration engine
// over both.
class MigrationEngineTest : public ::testing::Test {
 protected:
  // Returns the stored patch itself, so that a test sees what a tick did to it. The check is an
  // EXPECT because GoogleTest's ASSERT macros need a void function; a failed add yields null.
  HabitatPatchPtr Add(const std::string& id, std::map<std::string, double> populations,
                      std::map<std::string, double> caps, std::vector<PatchEdge> neighbors = {}) {
    HabitatPatch patch;
    patch.ID = id;
    patch.Populations = std::move(populations);
    patch.CarryingCaps = std::move(caps);
    patch.Neighbors = std::move(neighbors);
    auto stored = store_.Add(std::move(patch));
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : nullptr;
  }

  std::vector<std::string> EventData(size_t n = 100) const {
    std::vector<std::string> data;
    for (const store::Event& e : log_.Recent(n)) data.push_back(e.DataJSON);
    return data;
  }

  // The engine is given the store and the log's address, so it is declared last: members are built
  // in this order and destroyed in reverse.
  PatchStore store_;
  store::EventLog log_;
  MigrationEngine migration_{store_, &log_};
};

// How a neighbour of the crowded source patch stands.
enum class Neighbor { kOpen, kNoCapacity, kZeroCapacity, kRemoved };

// One edge of the source patch. The kind decides whether the neighbour can receive, but the border
// counts towards the total for every kind.
struct EdgeCase {
  int border;
  double permeability;
  Neighbor kind;
};

TEST_F(MigrationEngineTest, OutflowsFromOneCrowdedPatch) {
  // Tolerance: 1e-9 on populations.
  struct Case {
    const char* name;
    double N;
    std::optional<double> K;
    double elapsed;
    std::vector<EdgeCase> edges;
    double wantSource;
    std::vector<double> wantGains;         // Per edge; 0 for skipped edges.
    std::vector<std::string> wantAmounts;  // Events, newest first.
  };
  // In 10 hours a patch sends 5 % of its population. That is scaled by elapsed / 10, held between
  // 0.1 and 3, then by border / total border and by permeability. In the second row 100 * 0.05 =
  // 5, so the edges carry 5 * 12 / 16 = 3.75 and 5 * 4 / 16 * 0.4 = 0.5, leaving 95.75. The 5 % is
  // of the population, not the capacity: 150 sends 7.5. A move of 0.45 is not an event, while 0.5
  // is.
  const Case kCases[] = {
      {"one neighbour", 100, 100, 10, {{16, 1, Neighbor::kOpen}}, 95, {5}, {"5.00"}},
      {"two neighbours share by border and permeability",
       100,
       100,
       10,
       {{12, 1, Neighbor::kOpen}, {4, 0.4, Neighbor::kOpen}},
       95.75,
       {3.75, 0.5},
       {"0.50", "3.75"}},
      {"below 70 % of capacity stays put", 69, 100, 10, {{16, 1, Neighbor::kOpen}}, 69, {0}, {}},
      {"exactly 70 % moves", 70, 100, 10, {{16, 1, Neighbor::kOpen}}, 66.5, {3.5}, {"3.50"}},
      {"above capacity moves", 150, 100, 10, {{16, 1, Neighbor::kOpen}}, 142.5, {7.5}, {"7.50"}},
      {"unchanged time moves a tenth",
       100,
       100,
       0,
       {{16, 1, Neighbor::kOpen}},
       99.5,
       {0.5},
       {"0.50"}},
      {"negative elapsed moves a tenth",
       100,
       100,
       -50,
       {{16, 1, Neighbor::kOpen}},
       99.5,
       {0.5},
       {"0.50"}},
      {"twenty hours move twice as much",
       100,
       100,
       20,
       {{16, 1, Neighbor::kOpen}},
       90,
       {10},
       {"10.00"}},
      {"thirty hours or more move three times",
       100,
       100,
       300,
       {{16, 1, Neighbor::kOpen}},
       85,
       {15},
       {"15.00"}},
      {"small move is not an event",
       100,
       100,
       10,
       {{16, 0.09, Neighbor::kOpen}},
       99.55,
       {0.45},
       {}},
      {"neighbour without capacity still counts in the border",
       100,
       100,
       10,
       {{8, 1, Neighbor::kNoCapacity}, {8, 1, Neighbor::kOpen}, {8, 1, Neighbor::kZeroCapacity}},
       100 - 5.0 / 3,
       {0, 5.0 / 3, 0},
       {"1.67"}},
      {"removed neighbour still counts in the border",
       100,
       100,
       10,
       {{8, 1, Neighbor::kRemoved}, {8, 1, Neighbor::kOpen}},
       97.5,
       {0, 2.5},
       {"2.50"}},
      {"no capacity entry: nothing moves",
       100,
       std::nullopt,
       10,
       {{16, 1, Neighbor::kOpen}},
       100,
       {0},
       {}},
      {"zero capacity: nothing moves", 100, 0, 10, {{16, 1, Neighbor::kOpen}}, 100, {0}, {}},
      {"no neighbours: nothing moves", 100, 100, 10, {}, 100, {}, {}},
      {"zero-length borders: nothing moves", 100, 100, 10, {{0, 1, Neighbor::kOpen}}, 100, {0}, {}},
      {"a population never drops below zero",
       100,
       100,
       10,
       {{16, 30, Neighbor::kOpen}},
       0,
       {150},
       {"150.00"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so patches and events of the previous row have to go first.
    store_.Clear();
    log_.Clear();
    std::vector<PatchEdge> edges;
    std::vector<HabitatPatchPtr> targets;
    for (size_t i = 0; i < c.edges.size(); ++i) {
      const EdgeCase& edge = c.edges[i];
      const std::string id = "patch-" + std::to_string(100 + i);
      edges.push_back({id, edge.border, edge.permeability});
      std::map<std::string, double> caps;
      // A capacity above 0 opens a neighbour but does not limit the inflow: the thirty-hour row
      // puts 15 animals into a capacity of 10.
      if (edge.kind == Neighbor::kOpen) caps[kDeer] = 10;
      if (edge.kind == Neighbor::kZeroCapacity) caps[kDeer] = 0;
      targets.push_back(Add(id, {}, caps));
      // The handle stays in targets, so the removed patch can still be checked for a gain of 0,
      // while the source's edge goes on naming its id.
      if (edge.kind == Neighbor::kRemoved) store_.Remove(id);
    }
    std::map<std::string, double> caps;
    // An unset K leaves the species out of the map, which is a different case from an entry of 0.
    if (c.K) caps[kDeer] = *c.K;
    HabitatPatchPtr source = Add("patch-0001", {{kDeer, c.N}}, caps, edges);

    migration_.Tick(c.elapsed);

    // at() throws on a missing key, so the species must keep its entry even when its population
    // falls to 0.
    EXPECT_NEAR(source->Populations.at(kDeer), c.wantSource, 1e-9);
    for (size_t i = 0; i < targets.size(); ++i) {
      const auto& pops = targets[i]->Populations;
      const double gained = pops.contains(kDeer) ? pops.at(kDeer) : 0;
      EXPECT_NEAR(gained, c.wantGains[i], 1e-9) << "edge " << i;
    }
    std::vector<std::string> amounts;
    for (const store::Event& e : log_.Recent(100)) {
      // Parsing and dumping both sides compares amounts as numbers: "5.00" becomes 5.0 on each.
      // The two-decimal text is checked by the tests that compare DataJSON whole.
      amounts.push_back(nlohmann::json::parse(e.DataJSON)["amount"].dump());
    }
    std::vector<std::string> want;
    for (const std::string& a : c.wantAmounts) want.push_back(nlohmann::json::parse(a).dump());
    EXPECT_EQ(amounts, want);
  }
}

TEST_F(MigrationEngineTest, EventRecordsTheMove) {
  // Border 4 of 16: 5 * 4 / 16 = 1.25 animals from patch-0003 to patch-0007.
  Add("patch-0007", {}, {{kDeer, 10}});
  Add("patch-0008", {}, {});
  Add("patch-0003", {{kDeer, 100}}, {{kDeer, 100}}, {{"patch-0007", 4, 1}, {"patch-0008", 12, 1}});

  migration_.Tick(10);

  const std::vector<store::Event> events = log_.Recent(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "migration");
  // Tick is given the elapsed time only, and the event's world time stays 0 although 10 was
  // passed.
  EXPECT_EQ(events[0].WorldTime, 0);
  EXPECT_EQ(events[0].DataJSON, R"({"from":"patch-0003","to":"patch-0007","amount":1.25})");
  EXPECT_EQ(events[0].UUID, "");
  EXPECT_EQ(events[0].SpeciesID, kDeer);
  EXPECT_EQ(events[0].RegionX, 0);
  EXPECT_EQ(events[0].RegionZ, 0);
}

TEST_F(MigrationEngineTest, EventIdsAreQuotedAsValidJson) {
  struct Case {
    std::string id;
    std::string quoted;
  };
  const Case kCases[] = {
      {"odd\"id\\x", R"("odd\"id\\x")"},
      {"tab\there", R"("tab\there")"},
      {std::string("bell\a\v\x01", 7), R"("bell\u0007\u000b\u0001")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"plane15\xf3\xb0\x80\x80", R"("plane15\udb80\udc00")"},
      {"caf\xc3\xa9 <&>", "\"caf\xc3\xa9 <&>\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    store_.Clear();
    log_.Clear();
    Add(c.id, {}, {{kDeer, 10}});
    // A lone edge has the whole border to itself, 1 / 1, so it carries the full 5 despite its
    // short length.
    Add("patch-0001", {{kDeer, 100}}, {{kDeer, 100}}, {{c.id, 1, 1}});

    migration_.Tick(10);

    const std::vector<std::string> data = EventData();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], R"({"from":"patch-0001","to":)" + c.quoted + R"(,"amount":5.00})");
    EXPECT_TRUE(nlohmann::json::accept(data[0]));
  }
}

TEST_F(MigrationEngineTest, MovesAreComputedFromTheStartingState) {
  // Both patches are crowded and send to each other. Had the second been
  // computed after the first one's inflow, it would send 4.25 instead of 4.
  HabitatPatchPtr a = Add("patch-0001", {{kDeer, 100}}, {{kDeer, 100}}, {{"patch-0002", 10, 1}});
  HabitatPatchPtr b = Add("patch-0002", {{kDeer, 80}}, {{kDeer, 100}}, {{"patch-0001", 10, 1}});

  migration_.Tick(10);

  // 100 - 5 + 4 = 99 and 80 + 5 - 4 = 81. The order of events from different source patches is
  // left open, hence the unordered match below.
  EXPECT_NEAR(a->Populations.at(kDeer), 99, 1e-9);
  EXPECT_NEAR(b->Populations.at(kDeer), 81, 1e-9);
  EXPECT_THAT(EventData(), testing::UnorderedElementsAre(
                               R"({"from":"patch-0001","to":"patch-0002","amount":5.00})",
                               R"({"from":"patch-0002","to":"patch-0001","amount":4.00})"));
}

TEST_F(MigrationEngineTest, EverySpeciesOfAPatchMovesOnItsOwn) {
  HabitatPatchPtr target = Add("patch-0002", {{"m:hare", 1}}, {{kDeer, 10}, {"m:hare", 10}});
  // Deer and wolves are at full capacity, hares at 30 / 50 = 60 %.
  HabitatPatchPtr source =
      Add("patch-0001", {{kDeer, 100}, {"m:hare", 30}, {"m:wolf", 10}},
          {{kDeer, 100}, {"m:hare", 50}, {"m:wolf", 10}}, {{"patch-0002", 10, 1}});

  migration_.Tick(10);

  // Hares are below 70 % and stay; wolves have no capacity in the target.
  EXPECT_NEAR(source->Populations.at(kDeer), 95, 1e-9);
  EXPECT_NEAR(source->Populations.at("m:hare"), 30, 1e-9);
  EXPECT_NEAR(source->Populations.at("m:wolf"), 10, 1e-9);
  EXPECT_NEAR(target->Populations.at(kDeer), 5, 1e-9);
  EXPECT_NEAR(target->Populations.at("m:hare"), 1, 1e-9);
  EXPECT_FALSE(target->Populations.contains("m:wolf"));
}

TEST_F(MigrationEngineTest, RepeatedEdgesToOneNeighbourEachCarryTheirShare) {
  HabitatPatchPtr target = Add("patch-0002", {}, {{kDeer, 10}, {"m:elk", 10}});
  HabitatPatchPtr source =
      Add("patch-0001", {{kDeer, 100}, {"m:elk", 100}}, {{kDeer, 100}, {"m:elk", 100}},
          {{"patch-0002", 8, 1}, {"patch-0002", 8, 1}});

  migration_.Tick(10);

  for (const char* species : {kDeer, "m:elk"}) {
    EXPECT_NEAR(source->Populations.at(species), 95, 1e-9) << species;
    EXPECT_NEAR(target->Populations.at(species), 5, 1e-9) << species;
  }
  // Each edge carries 5 * 8 / 16 = 2.5 per species, so two edges and two species make 4 events.
  // Merging the repeated edge would move the same totals but log only 2.
  EXPECT_EQ(log_.Count(), 4u);
}

TEST_F(MigrationEngineTest, FullLogKeepsTheNewestEventsInOrder) {
  store::EventLog small(3);
  MigrationEngine migration(store_, &small);
  // Six borders of length 1: each open one takes 5 / 6 animals, the ones at
  // permeability 0.1 too few for an event.
  const double perms[] = {1, 0.1, 1, 1, 0.1, 1};
  std::vector<PatchEdge> edges;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "patch-010" + std::to_string(i);
    Add(id, {}, {{kDeer, 10}});
    edges.push_back({id, 1, perms[i]});
  }
  Add("patch-0001", {{kDeer, 100}}, {{kDeer, 100}}, edges);

  migration.Tick(10);

  std::vector<std::string> targets;
  for (const store::Event& e : small.Recent(3)) {
    targets.push_back(nlohmann::json::parse(e.DataJSON)["to"].get<std::string>());
  }
  // Four moves are large enough for an event: to 0100, 0102, 0103 and 0105. With room for 3 the
  // first is dropped, and the rest are read newest first.
  EXPECT_THAT(targets, ElementsAre("patch-0105", "patch-0103", "patch-0102"));
  EXPECT_EQ(small.Count(), 3u);
}

TEST_F(MigrationEngineTest, WithoutEventLogAnimalsStillMove) {
  // A null log switches off recording only; the amount moved is the usual 100 * 0.05 = 5.
  MigrationEngine silent(store_, nullptr);
  HabitatPatchPtr target = Add("patch-0002", {}, {{kDeer, 10}});
  HabitatPatchPtr source =
      Add("patch-0001", {{kDeer, 100}}, {{kDeer, 100}}, {{"patch-0002", 1, 1}});

  silent.Tick(10);

  EXPECT_NEAR(source->Populations.at(kDeer), 95, 1e-9);
  EXPECT_NEAR(target->Populations.at(kDeer), 5, 1e-9);
  EXPECT_THAT(EventData(), IsEmpty());
}

}  // namespace
}  // namespace fernmarch::simulation
