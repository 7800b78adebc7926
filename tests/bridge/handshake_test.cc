// Handshake and Heartbeat through a real gRPC client: world identity and
// the purge, species conversion, clock, calendar, tick and the refusal of
// non-finite world times.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/fernmarch_service.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "store/event_log.h"
#include "store/settlement_store.h"
#include "store/work_order_store.h"
#include "testing/test_bridge.h"
#include "world/climate_region_store.h"
#include "world/clock.h"
#include "world/region_store.h"
#include "world/terrain_store.h"

namespace fernmarch {
namespace {

using simulation::SpeciesParams;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TestBridge;
using ::testing::UnorderedElementsAre;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Callers match the result against a single id with an exact matcher, so these checks also prove
// that no other species is registered.
std::vector<std::string> SpeciesIds(simulation::Engine& engine) {
  std::vector<std::string> ids;
  for (const auto& [id, params] : engine.SpeciesSnapshot().params) ids.push_back(id);
  return ids;
}

// Index of the first captured line containing `text`, or -1.
int LineIndex(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

bool IsWholeSecondsNearNow(double seconds) {
  // Truncates the wall clock to whole seconds, then allows less than 120 seconds of difference
  // either way, so a slow run still passes. With now at 1000, a value of 1000 passes, while 1000.5
  // fails the floor test and 1120 fails the strict bound. NaN fails as well, because it equals
  // nothing.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  return seconds == std::floor(seconds) && std::abs(seconds - now) < 120;
}

store::EcoEntity Creature(const std::string& uuid, double x, double z) {
  // The tests count these entities and do not simulate them, so fields not set here keep their
  // defaults.
  store::EcoEntity entity;
  entity.UUID = uuid;
  entity.SpeciesID = "testmod:hare";
  entity.X = x;
  entity.Z = z;
  return entity;
}

// ---- World identity ----------------------------------------------------------

TEST(HandshakeTest, FirstHandshakeWithoutDatabaseKeepsEverything) {
  TestBridge bridge;
  // The entity is in place before any handshake. With no earlier world id to differ from, the
  // first handshake must not count as a change of world, and the entity must still be there
  // afterwards.
  bridge.components().entityStore().Add(Creature("left-over", 5, 5));

  v1::HandshakeResponse response;
  ASSERT_TRUE(
      bridge.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &response).ok());

  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.error_message(), "");
  EXPECT_EQ(response.catch_up_events_size(), 0);
  EXPECT_TRUE(IsWholeSecondsNearNow(response.eco_server_time())) << response.eco_server_time();
  EXPECT_EQ(bridge.components().entityStore().Count(), 1u);
  // The clock value 100 and the spawn point (10,-20) are what MakeHandshake puts into the request.
  // The server time checked above is wall-clock time and has nothing to do with them.
  EXPECT_EQ(bridge.components().clock().WorldTime(), 100);
  EXPECT_EQ(bridge.components().service().worldIdentity().SpawnOffset(),
            std::make_pair(10.0, -20.0));
  EXPECT_THAT(SpeciesIds(bridge.components().engine()), ElementsAre("testmod:hare"));

  const std::vector<std::string> lines = bridge.logs().Lines();
  // Matches the complete log in order, so a stray warning or purge line fails the test as surely
  // as a missing one.
  EXPECT_THAT(lines, ElementsAre("VS bridge connected: server_id=world-a, world_time=100.0, "
                                 "season=spring, addons=1, spawn=(10,-20)",
                                 "  addon: testmod v1.0 (1 species)",
                                 HasSubstr("Simulation: registered species testmod:hare")));
}

TEST(HandshakeTest, SameWorldAgainPurgesNothingAndRegistersAgain) {
  TestBridge bridge;
  v1::HandshakeResponse response;
  ASSERT_TRUE(
      bridge.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &response).ok());
  // The entity and the chunk arrive between the two handshakes, so only the second one could
  // remove them.
  bridge.components().entityStore().Add(Creature("hare-1", 5, 5));
  v1::ChunkLoadedResponse loaded;
  ASSERT_TRUE(bridge.ChunkLoaded(TestBridge::MakeChunkLoad(0, 0, true), &loaded).ok());

  ASSERT_TRUE(
      bridge.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &response).ok());

  EXPECT_FALSE(bridge.logs().Contains("World change detected"));
  // One line per handshake: a species that is already known is registered again, not skipped.
  EXPECT_EQ(bridge.logs().CountContaining("Simulation: registered species testmod:hare"), 2);
  EXPECT_EQ(bridge.components().entityStore().Count(), 1u);
  EXPECT_EQ(bridge.components().terrainStore().Count(), 1);
  EXPECT_EQ(bridge.components().service().loadedChunks().Snapshot().size(), 1u);
}

// A bridge connected to world-a with something in every store the purge
// must empty.
class WorldChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v1::HandshakeResponse response;
    ASSERT_TRUE(
        bridge_.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &response).ok());
    v1::ChunkLoadedResponse loaded;
    // Sent as a real call because a chunk load fills the loaded-chunk list of the service as well
    // as the terrain store. The stores below are filled directly.
    ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(1, 2, true), &loaded).ok());

    app::Components& c = bridge_.components();
    c.entityStore().Add(Creature("hare-1", 40, 70));
    store::Event death;
    death.Type = "death";
    c.eventLog().Push(death);
    store::Settlement village;
    village.VillageID = "village-1";
    c.settlementStore().ReplaceAll({village});
    world::ClimateRegion climate;
    climate.Climate.resize(world::ClimateRegion::kPixelCount);
    c.climateStore().Store(climate);
    store::WorkOrder order;
    order.OrderID = "order-1";
    ASSERT_TRUE(c.workOrderStore().Add(order).ok());
    simulation::HabitatPatch patch;
    // The same chunk, (1,2), that was loaded above.
    patch.Chunks = {{1, 2}};
    patch.Populations = {{"testmod:hare", 10}};
    ASSERT_TRUE(c.patchStore().Add(patch).ok());
    // Must come last: the tests read positions in the log, and the connection line of their own
    // handshake is expected at index 0.
    bridge_.logs().Clear();
  }

  // GoogleTest builds a new fixture for each test, so every test starts from a bridge of its own
  // and can purge it freely.
  TestBridge bridge_;
};

TEST_F(WorldChangeTest, DifferentIdPurgesEveryStoreBeforeRegistering) {
  v1::HandshakeResponse response;
  // A species from another mod is sent, so that a surviving testmod:hare would stand out in the
  // species check below.
  ASSERT_TRUE(
      bridge_.Handshake(TestBridge::MakeHandshake("world-b", "othermod:deer"), &response).ok());
  EXPECT_TRUE(response.success());

  app::Components& c = bridge_.components();
  EXPECT_EQ(c.entityStore().Count(), 0u);
  EXPECT_EQ(c.regionStore().Count(), 0);
  EXPECT_EQ(c.terrainStore().Count(), 0);
  EXPECT_EQ(c.eventLog().Count(), 0u);
  EXPECT_THAT(c.service().loadedChunks().Snapshot(), IsEmpty());
  EXPECT_EQ(c.settlementStore().Count(), 0u);
  EXPECT_EQ(c.climateStore().Count(), 0);
  EXPECT_EQ(c.workOrderStore().Count(), 0u);
  EXPECT_EQ(c.patchStore().Count(), 0);
  // The old world's species are gone; the new world's are registered after
  // the purge.
  EXPECT_THAT(SpeciesIds(c.engine()), ElementsAre("othermod:deer"));

  const std::vector<std::string> lines = bridge_.logs().Lines();
  // The old id in the message is the one from the handshake in SetUp.
  const int purge =
      LineIndex(lines, "World change detected (old=world-a, new=world-b) — purging all data");
  const int registered = LineIndex(lines, "Simulation: registered species othermod:deer");
  ASSERT_GE(purge, 0) << ::testing::PrintToString(lines);
  // The order matters because the purge clears registered species: done after registration, it
  // would take the new world's species too. A missing registration line gives -1 and fails here as
  // well, since purge is known to be at least 0.
  EXPECT_LT(purge, registered);
  EXPECT_EQ(LineIndex(lines, "VS bridge connected: server_id=world-b"), 0);
}

TEST_F(WorldChangeTest, CalendarAndSpawnSurviveTheChange) {
  v1::HeartbeatResponse beat;
  // The heartbeat supplies the calendar date. It is sent while world-a is connected, so the date
  // read back later has lived through the purge.
  ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(150), &beat).ok());
  v1::HandshakeRequest request = TestBridge::MakeHandshake("world-b", "othermod:deer");
  // The spawn point comes with the handshake that triggers the purge, so the check is that the
  // purge does not wipe the value the same request brought.
  request.set_default_spawn_x(-512.5);
  request.set_default_spawn_z(1024.4);
  v1::HandshakeResponse response;
  ASSERT_TRUE(bridge_.Handshake(request, &response).ok());

  const auto calendar = bridge_.components().service().worldIdentity().CalendarDate();
  EXPECT_EQ(calendar.year, 3);
  EXPECT_EQ(calendar.month, 4);
  EXPECT_EQ(bridge_.components().service().worldIdentity().SpawnOffset(),
            std::make_pair(-512.5, 1024.4));
  // The stored offsets keep their fractions; only the log line drops them. Rounding halves away
  // from zero would have printed -513.
  EXPECT_TRUE(bridge_.logs().Contains("spawn=(-512,1024)"));
}

// ---- Species conversion ------------------------------------------------------

v1::SpeciesConfig FullSpecies() {
  // The protobuf half of a pair: FullParams spells out by hand what this message must convert to,
  // so a change here needs its counterpart there. Inside each block the numbers differ from one
  // another, so two swapped fields cannot cancel out. The fractions are sums of powers of two,
  // which a float holds exactly; 0.1f widened to double would not equal 0.1.
  v1::SpeciesConfig config = TestBridge::MakeSpecies("testmod:wolf", "game:wolf");
  config.set_display_name("Wolf");  // Not read.
  v1::PopulationConfig* population = config.mutable_population();
  population->set_growth_rate(0.25f);
  population->set_base_carrying_capacity(40);
  population->set_min_population(3);
  population->set_max_population(90);
  population->set_predation_vulnerability(0.5f);
  // Gives 0.5, 1.5 and so on up to 11.5, so a list shifted by one month does not compare equal.
  for (int month = 0; month < 12; ++month) config.add_seasonal_presence(0.5f + month);
  v1::PredationConfig* prey = config.add_predation();
  prey->set_prey_species_id("testmod:hare");
  prey->set_attack_rate(0.125f);
  prey->set_handling_time(2);
  prey->set_conversion_efficiency(0.75f);
  v1::ClimateConditions* climate = config.mutable_climate_conditions();
  climate->set_min_temp(-5);
  climate->set_max_temp(25);
  climate->set_min_rain(0.25f);
  climate->set_max_rain(0.75f);
  climate->set_min_forest(0.125f);
  climate->set_max_forest(1);
  climate->set_min_shrubs(0.0625f);
  climate->set_max_shrubs(0.5f);
  climate->set_min_forest_or_shrubs(0.375f);
  climate->set_min_y(60);
  climate->set_max_y(180);
  v1::SpawnGroupConfig* spawn = config.mutable_spawn_group_config();
  spawn->set_group_size_avg(3.5f);
  spawn->set_group_size_var(1.5f);
  spawn->add_companion_codes("game:wolf-pup");
  spawn->set_try_only_surface(true);
  spawn->set_spawn_group("pack");
  config.add_vs_entity_codes()->set_code("game:wolf-female");
  // Index 1 is the code just added. MakeSpecies has already placed "game:wolf" at index 0, and the
  // conversion test expects that one with weight 1.
  config.mutable_vs_entity_codes(1)->set_weight(0.5f);
  // Differs from the mod id of the addon, "testmod", so the test can tell that the species' own
  // setting wins.
  config.set_owner_mod_id("wolfmod");
  config.add_habitat_types("temperate-moderate-forest");
  v1::LifecycleConfig* lifecycle = config.mutable_lifecycle();
  lifecycle->set_maturity_days(30);
  lifecycle->set_lifespan_days(400);
  lifecycle->set_gestation_days(60);
  lifecycle->set_litter_size_min(2);
  lifecycle->set_litter_size_max(5);
  lifecycle->add_breeding_months(3);
  lifecycle->add_breeding_months(4);
  lifecycle->set_juvenile_entity_code("game:wolf-pup");
  lifecycle->set_juvenile_mortality(0.25f);
  v1::HerdConfig* herd = config.mutable_herd();
  herd->set_min_herd_size(2);
  herd->set_max_herd_size(8);
  herd->set_preferred_herd_size(5);
  herd->set_cohesion_radius(16.5f);
  herd->set_wander_radius(64);
  herd->set_seasonal_circuit(true);
  v1::HomeConfig* home = config.mutable_home();
  home->set_home_type("den");
  home->set_home_radius(12.5f);
  home->set_requires_mate(true);
  home->set_establishment_days(3);
  home->set_decay_days(20);
  home->set_entrance_size("large");
  return config;
}

SpeciesParams FullParams() {
  // Fields not assigned here keep their default, so a conversion that fills a field nobody sent
  // makes the comparison fail.
  SpeciesParams p;
  p.SpeciesID = "testmod:wolf";
  p.GrowthRate = 0.25;
  p.CarryingCap = 40;
  p.MinPop = 3;
  p.MaxPop = 90;
  p.PredationVulnerability = 0.5;
  for (int month = 0; month < 12; ++month) p.SeasonalPresence[month] = 0.5 + month;
  p.PreysOn = {{.PreySpeciesID = "testmod:hare",
                .AttackRate = 0.125,
                .HandlingTime = 2,
                .ConversionEfficiency = 0.75}};
  // The climate, spawn, lifecycle, herd and home members are optional. Assigning a struct marks
  // the block as present, even where its values are zero.
  p.Climate = simulation::ClimateRange{.MinTemp = -5,
                                       .MaxTemp = 25,
                                       .MinRain = 0.25f,
                                       .MaxRain = 0.75f,
                                       .MinForest = 0.125f,
                                       .MaxForest = 1,
                                       .MinShrubs = 0.0625f,
                                       .MaxShrubs = 0.5f,
                                       .MinForestOrShrubs = 0.375f,
                                       .MinY = 60,
                                       .MaxY = 180};
  p.SpawnInfo = simulation::SpawnGroupInfo{.GroupSizeAvg = 3.5f,
                                           .GroupSizeVar = 1.5f,
                                           .CompanionCodes = {"game:wolf-pup"},
                                           .TryOnlySurface = true,
                                           .SpawnGroup = "pack"};
  p.HabitatTypes = {"temperate-moderate-forest"};
  p.Lifecycle = simulation::LifecycleConfig{.MaturityDays = 30,
                                            .LifespanDays = 400,
                                            .GestationDays = 60,
                                            .LitterSizeMin = 2,
                                            .LitterSizeMax = 5,
                                            .BreedingMonths = {3, 4},
                                            .JuvenileEntityCode = "game:wolf-pup",
                                            .JuvenileMortality = 0.25};
  p.HerdCfg = simulation::HerdConfig{.MinHerdSize = 2,
                                     .MaxHerdSize = 8,
                                     .PreferredHerdSize = 5,
                                     .CohesionRadius = 16.5f,
                                     .WanderRadius = 64,
                                     .SeasonalCircuit = true};
  p.HomeCfg = simulation::HomeConfig{.HomeType = "den",
                                     .HomeRadius = 12.5f,
                                     .RequiresMate = true,
                                     .EstablishmentDays = 3,
                                     .DecayDays = 20,
                                     .EntranceSize = "large"};
  return p;
}

// Registers `config` alone through a handshake and returns what the engine
// holds for `speciesId`, or nothing.
struct Registered {
  // An empty optional means the engine does not hold the species, which is different from holding
  // it with zeros everywhere. In the first case the lookups for codes and owner may come up empty
  // too.
  std::optional<SpeciesParams> params;
  std::vector<simulation::WeightedCode> codes;
  std::string owner;
};

Registered RegisterOne(TestBridge& bridge, v1::SpeciesConfig config) {
  // The id is copied out first because config is moved into the request below and must not be read
  // after that.
  const std::string id = config.species_id();
  v1::HandshakeResponse response;
  // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns without a value and so
  // does not compile in a function that returns one.
  EXPECT_TRUE(
      bridge.Handshake(TestBridge::MakeHandshake("world-a", {std::move(config)}), &response).ok());
  const simulation::SpeciesSnapshotMaps snapshot = bridge.components().engine().SpeciesSnapshot();
  Registered out;
  // The pointed-to parameters are copied, so the result does not depend on the snapshot, which
  // ends with this function.
  if (auto it = snapshot.params.find(id); it != snapshot.params.end()) out.params = *it->second;
  if (auto it = snapshot.codes.find(id); it != snapshot.codes.end()) out.codes = *it->second;
  if (auto it = snapshot.owners.find(id); it != snapshot.owners.end()) out.owner = it->second;
  return out;
}

TEST(HandshakeSpeciesTest, ConversionTable) {
  // A case changes the request with edit and the expected result with expect. Both start from the
  // full pair, so a case states only its difference and all other fields must still convert as
  // before.
  struct Case {
    const char* name;
    std::function<void(v1::SpeciesConfig&)> edit;
    std::function<void(SpeciesParams&)> expect;
  };
  const Case kCases[] = {
      {"every field", [](v1::SpeciesConfig&) {}, [](SpeciesParams&) {}},
      {"fourteen seasonal values keep the first twelve",
       [](v1::SpeciesConfig& c) {
         // FullSpecies has already added twelve values, so these are the thirteenth and
         // fourteenth. The expected parameters stay unchanged: neither 99 nor 98 may turn up in
         // any month.
         c.add_seasonal_presence(99);
         c.add_seasonal_presence(98);
       },
       [](SpeciesParams&) {}},
      {"five seasonal values leave months 5 to 11 at zero",
       [](v1::SpeciesConfig& c) { c.mutable_seasonal_presence()->Truncate(5); },
       [](SpeciesParams& p) {
         // Months 0 to 4 keep 0.5 to 4.5. The months without a value read as zero, not as a repeat
         // of the last one sent.
         for (int month = 5; month < 12; ++month) p.SeasonalPresence[month] = 0;
       }},
      {"absent blocks stay absent",
       [](v1::SpeciesConfig& c) {
         // Clearing a message field removes it, so the request says nothing about the block and
         // the optional must end up empty. Compare the next case, where the block is sent without
         // values.
         c.clear_climate_conditions();
         c.clear_spawn_group_config();
         c.clear_lifecycle();
         c.clear_herd();
         c.clear_home();
       },
       [](SpeciesParams& p) {
         p.Climate.reset();
         p.SpawnInfo.reset();
         p.Lifecycle.reset();
         p.HerdCfg.reset();
         p.HomeCfg.reset();
       }},
      {"empty blocks are present with zeros",
       [](v1::SpeciesConfig& c) {
         // Calling Clear() through the mutable accessor resets the contents but leaves the field
         // set. The receiver sees a block that is present and full of defaults, and must keep it
         // as such.
         c.mutable_climate_conditions()->Clear();
         c.mutable_spawn_group_config()->Clear();
         c.mutable_lifecycle()->Clear();
         c.mutable_herd()->Clear();
         c.mutable_home()->Clear();
       },
       [](SpeciesParams& p) {
         p.Climate = simulation::ClimateRange{};
         p.SpawnInfo = simulation::SpawnGroupInfo{};
         p.Lifecycle = simulation::LifecycleConfig{};
         p.HerdCfg = simulation::HerdConfig{};
         p.HomeCfg = simulation::HomeConfig{};
       }},
      {"empty population registers with zeros",
       [](v1::SpeciesConfig& c) { c.mutable_population()->Clear(); },
       [](SpeciesParams& p) {
         // Presence is what counts here too: an empty population block is enough to register,
         // whereas a species with no population block at all is skipped.
         p.GrowthRate = p.CarryingCap = p.MinPop = p.MaxPop = p.PredationVulnerability = 0;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A bridge per case, so that species registered by an earlier case cannot satisfy a later one.
    TestBridge bridge;
    v1::SpeciesConfig config = FullSpecies();
    c.edit(config);
    SpeciesParams expected = FullParams();
    c.expect(expected);

    const Registered got = RegisterOne(bridge, config);
    ASSERT_TRUE(got.params.has_value());
    EXPECT_EQ(*got.params, expected);
    EXPECT_EQ(got.codes, (std::vector<simulation::WeightedCode>{{"game:wolf", 1},
                                                                {"game:wolf-female", 0.5f}}));
    EXPECT_EQ(got.owner, "wolfmod");
  }
}

TEST(HandshakeSpeciesTest, OwnerFallsBackToTheAddonModId) {
  TestBridge bridge;
  v1::SpeciesConfig config = TestBridge::MakeSpecies("testmod:hare", "game:hare");
  // MakeSpecies sets no owner of its own, so the mod id of the addon that carried the species is
  // used.
  EXPECT_EQ(RegisterOne(bridge, config).owner, "testmod");
}

TEST(HandshakeSpeciesTest, SkippedSpecies) {
  TestBridge bridge;
  v1::SpeciesConfig noPopulation = TestBridge::MakeSpecies("testmod:ghost", "game:ghost");
  // The ghost has an entity code but no population block, and the dodo the reverse. Each lacks
  // exactly one of the two things a species needs to be registered.
  noPopulation.clear_population();
  v1::SpeciesConfig noCodes = TestBridge::MakeSpecies("testmod:dodo", "game:dodo");
  noCodes.clear_vs_entity_codes();
  v1::HandshakeResponse response;
  ASSERT_TRUE(bridge
                  .Handshake(TestBridge::MakeHandshake(
                                 "world-a", {noPopulation, noCodes,
                                             TestBridge::MakeSpecies("testmod:hare", "game:hare")}),
                             &response)
                  .ok());

  EXPECT_TRUE(response.success());
  EXPECT_THAT(SpeciesIds(bridge.components().engine()), ElementsAre("testmod:hare"));
  // The list is exact, so it also shows that the species without a population is passed over
  // silently, while the one without codes gets a line. The addon line counts 3 because it reports
  // the species received, not those registered.
  EXPECT_THAT(bridge.logs().Lines(),
              ElementsAre(HasSubstr("VS bridge connected"), "  addon: testmod v1.0 (3 species)",
                          "  skipping species testmod:dodo — no VS entity codes (source mod not "
                          "installed?)",
                          HasSubstr("Simulation: registered species testmod:hare")));
}

// A species whose settings hold a number the simulation cannot use is
// refused with a line naming it and the field; the species beside it in the
// same handshake is registered.
TEST(HandshakeSpeciesTest, SpeciesWithUnusableNumbersAreRefused) {
  constexpr float kFloatInf = std::numeric_limits<float>::infinity();
  constexpr float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
  // The field and shown texts are joined into the expected warning, for example: refused species
  // "testmod:wolf": lifecycle.lifespan_days is -5 (must be finite, 0 to 1e+06).
  struct Case {
    const char* field;
    const char* shown;
    std::function<void(v1::SpeciesConfig&)> edit;
  };
  // Covers three kinds of limit: finite only, finite with a lower bound, and a closed range. NaN
  // appears even for ranged fields because it compares false with both ends, so a check that
  // merely looks for values below 0 or above the maximum would let it through.
  const Case kCases[] = {
      {"lifecycle.maturity_days", "+Inf (must be finite, 0 to 1e+06)",
       [](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_maturity_days(kFloatInf); }},
      {"lifecycle.lifespan_days", "-5 (must be finite, 0 to 1e+06)",
       [](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_lifespan_days(-5); }},
      {"lifecycle.gestation_days", "2e+06 (must be finite, 0 to 1e+06)",
       [](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_gestation_days(2e6); }},
      {"lifecycle.juvenile_mortality", "1.5 (must be finite, 0 to 1)",
       [](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_juvenile_mortality(1.5); }},
      {"population.growth_rate", "NaN (must be finite)",
       [](v1::SpeciesConfig& c) { c.mutable_population()->set_growth_rate(kFloatNaN); }},
      {"population.base_carrying_capacity", "-1 (must be finite, at least 0)",
       [](v1::SpeciesConfig& c) { c.mutable_population()->set_base_carrying_capacity(-1); }},
      {"seasonal_presence[3]", "-Inf (must be finite)",
       [](v1::SpeciesConfig& c) {
         // The index in the warning is the position in this loop, which holds because MakeSpecies
         // leaves the seasonal list empty. The other eleven values are usable, so one bad entry is
         // enough to refuse the species.
         for (int i = 0; i < 12; ++i) c.add_seasonal_presence(i == 3 ? -kFloatInf : 1);
       }},
      {"predation[0].attack_rate", "+Inf (must be finite)",
       [](v1::SpeciesConfig& c) {
         // The prey entry must be added before its rate can be set through index 0.
         c.add_predation()->set_prey_species_id("testmod:hare");
         c.mutable_predation(0)->set_attack_rate(kFloatInf);
       }},
      {"climate_conditions.max_y", "NaN (must be finite)",
       [](v1::SpeciesConfig& c) { c.mutable_climate_conditions()->set_max_y(kFloatNaN); }},
      {"spawn_group_config.group_size_avg", "+Inf (must be finite)",
       [](v1::SpeciesConfig& c) { c.mutable_spawn_group_config()->set_group_size_avg(kFloatInf); }},
      {"vs_entity_codes[0].weight", "NaN (must be finite)",
       [](v1::SpeciesConfig& c) { c.mutable_vs_entity_codes(0)->set_weight(kFloatNaN); }},
      {"herd.wander_radius", "+Inf (must be finite)",
       [](v1::SpeciesConfig& c) { c.mutable_herd()->set_wander_radius(kFloatInf); }},
      {"home.decay_days", "NaN (must be finite, 0 to 1e+06)",
       [](v1::SpeciesConfig& c) { c.mutable_home()->set_decay_days(kFloatNaN); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    TestBridge bridge;
    // The bad species goes first in the list, so registering the hare after it proves that a
    // refusal does not end the work on the addon.
    v1::SpeciesConfig bad = TestBridge::MakeSpecies("testmod:wolf", "game:wolf");
    c.edit(bad);
    v1::HandshakeResponse response;
    ASSERT_TRUE(
        bridge
            .Handshake(TestBridge::MakeHandshake(
                           "world-a", {bad, TestBridge::MakeSpecies("testmod:hare", "game:hare")}),
                       &response)
            .ok());
    EXPECT_TRUE(response.success());
    EXPECT_THAT(SpeciesIds(bridge.components().engine()), ElementsAre("testmod:hare"));
    // Expected exactly once. The handshake itself still succeeds, so this line is where the
    // refusal becomes visible.
    EXPECT_EQ(bridge.logs().CountContaining(std::string("Warning: Handshake: refused species "
                                                        "\"testmod:wolf\": ") +
                                            c.field + " is " + c.shown),
              1);
  }
  // The edges of the ranges are accepted.
  TestBridge bridge;
  // Puts several limits into one species: 0 and 1e6 days, a mortality of 1 and a capacity of 0. If
  // one of these ends were treated as outside its range, the whole species would be refused and no
  // parameters would come back.
  v1::SpeciesConfig edge = TestBridge::MakeSpecies("testmod:wolf", "game:wolf");
  edge.mutable_lifecycle()->set_maturity_days(0);
  edge.mutable_lifecycle()->set_lifespan_days(1e6);
  edge.mutable_lifecycle()->set_juvenile_mortality(1);
  edge.mutable_population()->set_base_carrying_capacity(0);
  EXPECT_TRUE(RegisterOne(bridge, edge).params.has_value());
  EXPECT_FALSE(bridge.logs().Contains("refused species"));
}

// Species beyond the registry's bound are refused with one line for the
// addon; the species already registered can still be sent again.
TEST(HandshakeSpeciesTest, SpeciesBeyondTheRegistrysBoundAreRefusedWithOneLine) {
  constexpr size_t kBound = 10;
  simulation::EngineOptions options = TestBridge::FixedSeeds();
  // A small bound keeps the test short; the other options stay as FixedSeeds gives them.
  options.maxSpecies = kBound;
  TestBridge bridge(options);
  std::vector<v1::SpeciesConfig> species;
  // Sends m:s0 to m:s14. The first ten fill the registry, and m:s10 to m:s14 are the 5 reported in
  // the single warning.
  for (size_t i = 0; i < kBound + 5; ++i) {
    species.push_back(TestBridge::MakeSpecies("m:s" + std::to_string(i), "game:s"));
  }
  v1::HandshakeResponse response;
  ASSERT_TRUE(bridge.Handshake(TestBridge::MakeHandshake("world-a", species), &response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_EQ(bridge.components().engine().SpeciesCount(), kBound);
  EXPECT_EQ(bridge.logs().CountContaining("Warning: Handshake: species registry full (10 "
                                          "species); refused 5 new species of addon testmod"),
            1);
  // The first id past the bound. The blank after it ends the id in the search text; without one, a
  // search for m:s1 would also find m:s10.
  EXPECT_EQ(bridge.logs().CountContaining("registered species m:s10 "), 0);
  // Cleared so that the counts below see the second handshake alone.
  bridge.logs().Clear();
  // The registry is still full, but m:s0 already has its place. Sending it again needs no new one,
  // so it must be neither refused nor reported.
  ASSERT_TRUE(
      bridge.Handshake(TestBridge::MakeHandshake("world-a", {species.front()}), &response).ok());
  EXPECT_EQ(bridge.logs().CountContaining("registered species m:s0 "), 1);
  EXPECT_FALSE(bridge.logs().Contains("species registry full"));
}

TEST(HandshakeSpeciesTest, ThousandAddonsWithDuplicatedIdsLastOneWins) {
  TestBridge bridge;
  v1::HandshakeRequest request;
  request.set_server_id("world-a");
  for (int i = 0; i < 1000; ++i) {
    // Each of the 1000 addons brings the same two species ids, so 2000 entries must end as 2
    // species.
    v1::AddonConfig* addon = request.add_addons();
    addon->set_mod_id("mod-" + std::to_string(i));
    *addon->add_species() = TestBridge::MakeSpecies("shared:hare", "game:hare");
    *addon->add_species() = TestBridge::MakeSpecies("shared:fox", "game:fox");
  }
  v1::HandshakeResponse response;
  ASSERT_TRUE(bridge.Handshake(request, &response).ok());

  const simulation::SpeciesSnapshotMaps snapshot = bridge.components().engine().SpeciesSnapshot();
  EXPECT_EQ(snapshot.params.size(), 2u);
  // Later addons replace earlier ones, and the last in the request is number 999. The owner is
  // also taken from the addon, not from the "shared" prefix of the species id.
  EXPECT_EQ(snapshot.owners.at("shared:hare"), "mod-999");
  EXPECT_EQ(bridge.logs().CountContaining("  addon: mod-"), 1000);
}

TEST(HandshakeSpeciesTest, EmptyRequestAnswersAndRegistersNothing) {
  TestBridge bridge;
  v1::HandshakeResponse response;
  // Protobuf fields that were never set read as empty text and zeros. The request is still
  // answered with success, and the log line shows those defaults as they came.
  ASSERT_TRUE(bridge.Handshake(v1::HandshakeRequest(), &response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_FALSE(bridge.components().engine().HasSpecies());
  EXPECT_THAT(bridge.logs().Lines(),
              ElementsAre("VS bridge connected: server_id=, world_time=0.0, season=, addons=0, "
                          "spawn=(0,0)"));
}

// ---- Heartbeat -------------------------------------------------------------------

// A bridge with one stored patch that the tick has never seen.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simulation::HabitatPatch patch;
    patch.Chunks = {{0, 0}};
    patch.Populations = {{"testmod:hare", 10}};
    // Stored directly and not through a call, so no clock value or species comes along with it. A
    // test that wants the tick to run has to send a handshake first.
    ASSERT_TRUE(bridge_.components().patchStore().Add(patch).ok());
  }

  double PatchLastTick() {
    // Remains -1 if no patch is visited, which keeps a missing patch apart from one whose last
    // tick time is still 0. With several patches the last one visited would win; the fixture
    // stores one.
    double last = -1;
    bridge_.components().engine().VisitPatches(
        [&](const simulation::HabitatPatch& p) { last = p.LastTickTime; });
    return last;
  }

  TestBridge bridge_;
};

TEST_F(HeartbeatTest, WithoutSpeciesSetsClockAndCalendarAndSkipsTheTick) {
  // One entity and two regions, one of them at a negative index, are what the counts in the
  // response must report as 1 and 2.
  bridge_.components().entityStore().Add(Creature("hare-1", 1, 1));
  bridge_.components().regionStore().GetOrCreate(0, 0);
  bridge_.components().regionStore().GetOrCreate(-1, 3);

  v1::HeartbeatResponse response;
  ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(250.5), &response).ok());

  EXPECT_EQ(bridge_.components().clock().WorldTime(), 250.5);
  const auto calendar = bridge_.components().service().worldIdentity().CalendarDate();
  EXPECT_EQ(calendar.year, 3);
  EXPECT_EQ(calendar.month, 4);
  EXPECT_EQ(calendar.dayOfMonth, 5);
  EXPECT_EQ(calendar.hourOfDay, 6.5f);
  // The patch exists, but the engine has no species because no handshake was sent. The clock has
  // moved to 250.5 while the patch's tick time is still 0.
  EXPECT_EQ(PatchLastTick(), 0);
  EXPECT_TRUE(IsWholeSecondsNearNow(response.eco_server_time())) << response.eco_server_time();
  EXPECT_EQ(response.entity_count(), 1);
  EXPECT_EQ(response.active_regions(), 2);
  // Skipping the tick is a normal state and not worth a log line.
  EXPECT_THAT(bridge_.logs().Lines(), IsEmpty());
}

TEST_F(HeartbeatTest, WithSpeciesAndPatchRunsTheTick) {
  v1::HandshakeResponse hello;
  ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &hello).ok());
  v1::HeartbeatResponse response;
  ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(300), &response).ok());
  // The handshake carried world time 100 and the heartbeat 300, so this value comes from the
  // heartbeat's tick.
  EXPECT_EQ(PatchLastTick(), 300);
  EXPECT_EQ(bridge_.components().engine().LastWorldTime(), 300);
}

TEST_F(HeartbeatTest, WithSpeciesButNoPatchSkipsTheTick) {
  // Removes the fixture's patch, so species without a patch is the one condition under test.
  bridge_.components().patchStore().Clear();
  v1::HandshakeResponse hello;
  ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &hello).ok());
  v1::HeartbeatResponse response;
  ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(300), &response).ok());
  // The clock follows the heartbeat whether or not a tick runs; the engine's own time, checked
  // below, moves only with a tick.
  EXPECT_EQ(bridge_.components().clock().WorldTime(), 300);
  // The tick records the time it ran at; it never ran.
  EXPECT_EQ(bridge_.components().engine().LastWorldTime(), 0);
}

TEST_F(HeartbeatTest, NonFiniteWorldTimeLeavesClockAndTickAlone) {
  // Paired by index with kShown, which holds the spelling each value must have in the warning.
  const double kTimes[] = {kNaN, kInf, -kInf};
  const char* const kShown[] = {"NaN", "+Inf", "-Inf"};
  v1::HandshakeResponse hello;
  ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-a", "testmod:hare"), &hello).ok());
  v1::HeartbeatResponse response;
  // Sets a nonzero baseline, so both a reset to 0 and an accepted bad value would be noticed
  // below.
  ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(300), &response).ok());

  for (size_t i = 0; i < std::size(kTimes); ++i) {
    SCOPED_TRACE(kShown[i]);
    bridge_.logs().Clear();
    v1::HeartbeatRequest request = TestBridge::MakeHeartbeat(kTimes[i]);
    // Sends the years 7, 8 and 9 in turn. A fixed year would leave it open whether a later request
    // was read at all.
    request.set_year(7 + static_cast<int>(i));
    // A refused world time is no error of the call: the status is OK and the response is filled in
    // as usual.
    ASSERT_TRUE(bridge_.Heartbeat(request, &response).ok());

    EXPECT_TRUE(IsWholeSecondsNearNow(response.eco_server_time()));
    EXPECT_EQ(bridge_.components().clock().WorldTime(), 300);
    EXPECT_EQ(PatchLastTick(), 300);
    EXPECT_EQ(bridge_.components().engine().LastWorldTime(), 300);
    // The calendar is no number of the simulation and is still taken.
    EXPECT_EQ(bridge_.components().service().worldIdentity().CalendarDate().year,
              7 + static_cast<int>(i));
    EXPECT_THAT(bridge_.logs().Lines(),
                ElementsAre(std::string("Warning: Heartbeat: ignored non-finite world_time ") +
                            kShown[i] + "; clock left unchanged"));
  }

  // A finite time afterwards steps the patch as usual.
  ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(310), &response).ok());
  // Shows that nothing non-finite was left behind in the patch. Had NaN been kept as its last tick
  // time, any interval computed from it would be NaN as well.
  EXPECT_EQ(PatchLastTick(), 310);
}

TEST(HandshakeTest, NonFiniteWorldTimeLeavesTheClockAndStillRegisters) {
  TestBridge bridge;
  v1::HeartbeatResponse beat;
  // Moves the clock to 42 first, so that an untouched clock can be told from one reset to 0 or set
  // to the usual 100 of a handshake.
  ASSERT_TRUE(bridge.Heartbeat(TestBridge::MakeHeartbeat(42), &beat).ok());
  v1::HandshakeRequest request = TestBridge::MakeHandshake("world-a", "testmod:hare");
  request.set_world_time(kNaN);
  v1::HandshakeResponse response;
  ASSERT_TRUE(bridge.Handshake(request, &response).ok());

  EXPECT_TRUE(response.success());
  EXPECT_EQ(bridge.components().clock().WorldTime(), 42);
  // The bad time costs the handshake its clock update and nothing more; species registration still
  // goes ahead.
  EXPECT_TRUE(bridge.components().engine().HasSpecies());
  EXPECT_EQ(bridge.logs().CountContaining(
                "Warning: Handshake: ignored non-finite world_time NaN; clock left unchanged"),
            1);
  // The connection line prints the world time as received, not the clock value that remained in
  // force.
  EXPECT_TRUE(bridge.logs().Contains("server_id=world-a, world_time=NaN,"));
}

// ---- Concurrency -----------------------------------------------------------------

// The calls go straight to the service of components built without a gRPC
// server, on the test's own threads as the server's threads would make them:
// the system's gRPC library is not instrumented, and ThreadSanitizer must see
// every access of ours and no thread of its.
TEST(HandshakeConcurrencyTest, ConcurrentHandshakesAndHeartbeats) {
  // Declared before the components, which use its logger: locals are destroyed in reverse order,
  // so the log outlives them.
  util::LogCapture logs;
  app::Components components(TestBridge::Flags(), logs.logger(), TestBridge::FixedSeeds());
  bridge::FernmarchService& service = components.CreateService();
  simulation::HabitatPatch patch;
  patch.Chunks = {{0, 0}};
  patch.Populations = {{"testmod:hare", 10}};
  // With a patch in the store, heartbeats run real ticks as soon as a handshake has registered the
  // species, so ticking and registering overlap.
  ASSERT_TRUE(components.patchStore().Add(patch).ok());

  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&service, t] {
      // Each turn ends by reading the calendar and the spawn point, values that heartbeats and
      // handshakes on the other threads are writing. The results are thrown away; the reads are
      // there for ThreadSanitizer to observe.
      for (int i = 0; i < kCalls; ++i) {
        // A new context for each call, as a gRPC server context belongs to one call and is not
        // meant to be reused.
        grpc::ServerContext context;
        // Threads 0 and 2 send heartbeats, 1 and 3 handshakes, so each kind is called 50 times.
        if (t % 2 == 0) {
          // Both heartbeat threads count from 100 to 124 on their own, so the service may see a
          // world time repeat or go back.
          const v1::HeartbeatRequest request = TestBridge::MakeHeartbeat(100 + i);
          v1::HeartbeatResponse response;
          EXPECT_TRUE(service.Heartbeat(&context, &request, &response).ok());
        } else {
          const v1::HandshakeRequest request = TestBridge::MakeHandshake("world-a", "testmod:hare");
          v1::HandshakeResponse response;
          EXPECT_TRUE(service.Handshake(&context, &request, &response).ok());
        }
        (void)service.worldIdentity().CalendarDate();
        (void)service.worldIdentity().SpawnOffset();
      }
    });
  }
  // All threads must have ended before the state is checked, and before the components they call
  // into are destroyed.
  for (std::thread& thread : threads) thread.join();

  // All handshakes name the same world, so however the calls interleave, none may be taken for a
  // change of world. A purge would also have removed the patch counted next.
  EXPECT_FALSE(logs.Contains("World change detected"));
  EXPECT_EQ(components.patchStore().Count(), 1);
  EXPECT_THAT(SpeciesIds(components.engine()), UnorderedElementsAre("testmod:hare"));
}

}  // namespace
}  // namespace fernmarch
