// EntityEvent and EventStream through a real gRPC client: the dispatch of
// event types, attribution, the death and kill reports, the game's own
// registrations, and the streams' filter, queues and departures.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.h"
#include "bridge/event_broadcaster.h"
#include "bridge/fernmarch_service.h"
#include "simulation/engine.h"
#include "simulation/habitat_patch.h"
#include "simulation/patch_store.h"
#include "simulation/spawn_manager.h"
#include "simulation/test_species.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "store/event.h"
#include "store/event_log.h"
#include "testing/server_process.h"
#include "testing/tcp_proxy.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using bridge::EventBroadcaster;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TestBridge;

// The species that Creature gives by default. The tests that need the engine to order spawns or
// move animals register a test species with it instead and use that one's ID.
constexpr char kHare[] = "testmod:hare";

// One event as one line, for comparisons that print readably.
std::string Describe(const store::Event& e) {
  // The fields are joined in one fixed order, so a death of an unknown creature at time 500 with
  // no data reads "death|500||second||(0,0)". Empty fields stay visible as adjacent bars.
  return fmt::format("{}|{}|{}|{}|{}|({},{})", e.Type, e.WorldTime, e.DataJSON, e.UUID, e.SpeciesID,
                     e.RegionX, e.RegionZ);
}

std::string Describe(const v1::EcosystemEvent& e) {
  // Going through store::Event gives logged and broadcast events the same format, so one expected
  // line can be compared with both. The initialiser is positional: its order has to follow the
  // members of store::Event.
  return Describe(store::Event{e.event_type(), e.world_time(), e.data_json(), e.entity_uuid(),
                               e.species_id(), e.region_x(), e.region_z()});
}

// Takes logged events as well as broadcast ones; overload resolution picks the matching Describe
// for each element.
template <typename Events>
std::vector<std::string> DescribeAll(const Events& events) {
  std::vector<std::string> lines;
  for (const auto& e : events) lines.push_back(Describe(e));
  return lines;
}

store::EcoEntity Creature(const std::string& uuid, double x, double z,
                          const std::string& species = kHare) {
  // Health 5 and state "wander" differ from the health 20 and "idle" that a registration gives, so
  // a test can tell a replaced creature from one that was left alone.
  store::EcoEntity entity;
  entity.UUID = uuid;
  entity.SpeciesID = species;
  entity.OwnerModID = "testmod";
  entity.X = x;
  entity.Y = 70;
  entity.Z = z;
  entity.SimState = "wander";
  entity.Health = 5;
  return entity;
}

// Waits, up to 20 seconds, until `done` holds.
template <typename Predicate>
bool Eventually(Predicate done) {
  // The steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline on each round, so one that comes true during the last sleep still
  // counts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A test bridge and a subscription of our own to its broadcaster, to see
// what EntityEvent broadcasts without a stream.
class EntityEventTest : public ::testing::Test {
 protected:
  bridge::FernmarchService& service() { return bridge_.components().service(); }
  store::EntityStore& entities() { return bridge_.components().entityStore(); }
  simulation::HomeManager& homes() { return bridge_.components().engine().HomeManager(); }

  // Returns void because ASSERT_TRUE needs that. A failed call leaves this helper but not the
  // calling test, which goes on to its own checks.
  void Send(const v1::EntityEventRequest& request) {
    v1::EntityEventResponse response;
    const grpc::Status status = bridge_.EntityEvent(request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.acknowledged());
  }

  // The event log's events, oldest first.
  std::vector<store::Event> Recorded() {
    // Recent lists the newest event first, so the reversed range puts the latest at back(), which
    // is where the tests look for the event they have just sent.
    std::vector<store::Event> events = bridge_.components().eventLog().Recent(1000);
    return {events.rbegin(), events.rend()};
  }

  // What was broadcast since the last call.
  std::vector<v1::EcosystemEvent> Broadcast() {
    std::vector<v1::EcosystemEvent> events;
    for (;;) {
      // A deadline in the distant past makes this a poll: what is queued is returned and nothing
      // is waited for. Tests call it straight after Send, so they rely on the broadcast being
      // queued before the call is answered.
      EventBroadcaster::Received received =
          subscription_->Receive(std::chrono::steady_clock::time_point::min());
      if (received.status != EventBroadcaster::ReceiveStatus::kMessage) return events;
      events.push_back(*received.message);
    }
  }

  // A patch "patch-0001" of the 16 x 16 chunks (-8..7, -8..7) holding
  // `population` of kHare with capacity `capacity`.
  simulation::HabitatPatchPtr AddPatch(double population, double capacity) {
    // Hunting pressure is left unset, so a test can tell a patch that never had a kill from one
    // with some pressure. The chunk loops give 256 chunks on both sides of zero, which lets
    // negative coordinates fall inside the patch.
    simulation::HabitatPatch patch;
    patch.ID = "patch-0001";
    for (int x = -8; x < 8; ++x) {
      for (int z = -8; z < 8; ++z) patch.Chunks.push_back({x, z});
    }
    patch.Populations[kHare] = population;
    patch.CarryingCaps[kHare] = capacity;
    auto stored = bridge_.components().patchStore().Add(std::move(patch));
    // EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
    // caller gets a null pointer.
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : nullptr;
  }

  // Has to stay declared before the subscription: that member's initialiser reaches the
  // broadcaster through the bridge, and members are destroyed in reverse order, so the
  // subscription goes first.
  TestBridge bridge_;
  std::unique_ptr<EventBroadcaster::Subscription> subscription_ =
      service().broadcaster().Subscribe(EventBroadcaster::kStreamCapacity);
};

// ---- Dispatch and recording ------------------------------------------------------

TEST_F(EntityEventTest, EachTypeRecordsItsDataAndKeepsOrRemovesTheCreature) {
  struct Case {
    const char* type;
    std::string cause;
    std::string addonData;
    std::string wantData;
    bool wantStillStored;
  };
  // Which input becomes the event's data depends on the type. "tame" and "spawn-confirmed" drop
  // the cause, "breed" takes the addon data, and "damage" takes the cause as it stands.
  // "spawn-failed" wraps even an empty cause, whereas "death" leaves an empty one empty.
  const Case kCases[] = {
      {"tame", "player:ann", R"({"k":1})", "", true},
      {"breed", "ignored", R"({"mate":"m-1"})", R"({"mate":"m-1"})", true},
      {"damage", "arrow", R"({"k":1})", "arrow", true},
      {"damage", "{\"not\":\"wrapped\"}", "", "{\"not\":\"wrapped\"}", true},
      {"spawn-confirmed", "whatever", "", "", true},
      {"spawn-failed", "", "", R"({"cause":""})", false},
      {"spawn-failed", "no room", "", R"({"cause":"no room"})", false},
      {"death", "", "", "", false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + " with cause " + c.cause);
    // A fresh uuid per row keeps a creature left by an earlier row from answering the lookups
    // below.
    const std::string uuid = "c-" + std::to_string(n++);
    // Chunk (2, -1), region (0, -1).
    entities().Add(Creature(uuid, 70, -3));
    // The home lets the check below tell whether removing a creature also forgets its home. Chunks
    // are 32 blocks wide and divide downwards: 70 lies in chunk 2 and -3 in chunk -1, where
    // truncation would give 0.
    homes().SeekHome(uuid, "burrow", "small", 70, 64, -3, 800);

    Send(TestBridge::MakeEntityEvent(uuid, c.type, c.cause, 812.5, c.addonData));

    // The species and region are expected even for rows that remove the creature, so they have to
    // be taken from the store before the removal.
    const std::string want = Describe(store::Event{c.type, 812.5, c.wantData, uuid, kHare, 0, -1});
    EXPECT_EQ(Describe(Recorded().back()), want);
    EXPECT_THAT(DescribeAll(Broadcast()), ElementsAre(want));
    EXPECT_EQ(entities().Get(uuid).has_value(), c.wantStillStored);
    // A creature the game no longer has leaves no home behind.
    EXPECT_EQ(homes().GetHome(uuid).has_value(), c.wantStillStored);
    EXPECT_TRUE(bridge_.logs().Contains("EntityEvent: uuid=" + uuid + ", type=" + c.type +
                                        ", cause=" + c.cause));
  }
  // One event per row: no type in the table records a second one.
  EXPECT_EQ(Recorded().size(), std::size(kCases));
}

// Long data is refused with a warning; the event is recorded without it.
TEST_F(EntityEventTest, LongDataIsDroppedFromTheEvent) {
  // The limit is inclusive. Data of exactly 65536 bytes is kept, and one byte more drops the data
  // but not the event.
  const size_t limit = bridge::FernmarchService::kMaxEventDataBytes;
  const std::string atLimit(limit, 'a');
  Send(TestBridge::MakeEntityEvent("hare-1", "breed", "", 900, atLimit));
  EXPECT_EQ(Recorded().back().DataJSON, atLimit);

  Send(TestBridge::MakeEntityEvent("hare-1", "breed", "", 901, atLimit + "b"));
  // The count shows that the second event was recorded, and the empty data below that nothing was
  // truncated to fit.
  EXPECT_EQ(Recorded().size(), 2u);
  EXPECT_TRUE(Recorded().back().DataJSON.empty());
  EXPECT_EQ(bridge_.logs().CountContaining(
                "Warning: EntityEvent: dropped the data of a \"breed\" event for uuid "
                "\"hare-1\": 65537 bytes, more than the 65536 allowed"),
            1);
  // A death cause of 2 MB does not reach the log either.
  Send(TestBridge::MakeEntityEvent("hare-2", "death", std::string(2 << 20, 'c'), 902));
  EXPECT_TRUE(Recorded().back().DataJSON.empty());
  // Of the three events just one carries data, 65536 bytes, so the log stays under 131072. The 2
  // MB cause alone would be 16 times that bound.
  EXPECT_LT(bridge_.components().eventLog().Bytes(), 2 * limit);
}

// The first byte of the cause decides the form. An opening brace or bracket passes the text
// through unparsed, an empty cause stays empty, and anything else is wrapped as {"cause":...}. A
// leading space is therefore enough to have an object wrapped as a string.
TEST_F(EntityEventTest, DeathDataForms) {
  struct Case {
    const char* name;
    std::string cause;
    std::string wantData;
  };
  const Case kCases[] = {
      {"plain cause is wrapped", "fall", R"({"cause":"fall"})"},
      {"object passes unchanged", R"({"source":"wolf"})", R"({"source":"wolf"})"},
      {"array passes unchanged", R"([1,"two"])", R"([1,"two"])"},
      {"starting with a brace is enough", "{oops", "{oops"},
      {"empty cause gives empty data", "", ""},
      {"brace later on is wrapped", R"( {"a":1})", R"({"cause":" {\"a\":1}"})"},
      {"quotes, backslashes and control characters are escaped as JSON",
       "say \"hi\"\\now\n\t\x01\x7f\a", R"({"cause":"say \"hi\"\\now\n\t\u0001\u007f\u0007"})"},
      {"printable UTF-8 is kept", "Élan vital", R"({"cause":"Élan vital"})"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "d-" + std::to_string(n++);
    entities().Add(Creature(uuid, 1, 1));
    Send(TestBridge::MakeEntityEvent(uuid, "death", c.cause));
    const std::string data = Recorded().back().DataJSON;
    EXPECT_EQ(data, c.wantData);
    // A wrapped cause always parses, whatever bytes it held.
    if (data.starts_with(R"({"cause":)")) {
      // accept reports bad JSON by its result rather than by an exception. The check is confined
      // to wrapped causes because a text such as "{oops" is passed on as it came and does not
      // parse.
      EXPECT_TRUE(nlohmann::json::accept(data)) << data;
    }
    EXPECT_FALSE(entities().Get(uuid).has_value());
  }
}

TEST_F(EntityEventTest, PlayerKillAtNegativeXReportsChunkAndRecordsRegion) {
  // X = -1, Z = 40: chunk (-1, 1), simulation region (-1, 0).
  AddPatch(30, 20);
  entities().Add(Creature("hare-1", -1, 40));

  // The cause starts with "player", so one call makes two reports to the simulation: the death,
  // which takes the population from 30 to 29, and the kill, which raises the pressure from nothing
  // to 0.05.
  Send(TestBridge::MakeEntityEvent("hare-1", "death", "player:Steve", 900));

  // The event carries the region, (-1, 0), while the patch lookup goes by the chunk, (-1, 1). At X
  // = -1 both round down to -1, where truncation would give 0.
  EXPECT_THAT(DescribeAll(Recorded()),
              ElementsAre(Describe(store::Event{"death", 900, R"({"cause":"player:Steve"})",
                                                "hare-1", kHare, -1, 0})));
  EXPECT_FALSE(entities().Get("hare-1").has_value());
  bridge_.components().engine().VisitPatches([&](const simulation::HabitatPatch& p) {
    EXPECT_DOUBLE_EQ(p.Populations.at(kHare), 29);
    EXPECT_DOUBLE_EQ(p.HuntingPressure.at(kHare), 0.05);
  });
  // The log lines also prove that the patch was found. The expectations in the callback above
  // would not run at all if no patch were visited.
  const std::vector<std::string> lines = bridge_.logs().Lines();
  EXPECT_THAT(
      lines, ::testing::Contains("Simulation: death reported for testmod:hare in patch patch-0001, "
                                 "pop now 29.0"));
  EXPECT_THAT(lines, ::testing::Contains(
                         "Simulation: player kill testmod:hare in patch patch-0001, pressure "
                         "now 0.05 (+0.05)"));
}

// The test is a case-sensitive prefix, not a word: "playerless" counts as a kill, and
// "Player:Steve" and "a player" do not.
TEST_F(EntityEventTest, OnlyACauseBeginningWithPlayerIsAKill) {
  struct Case {
    const char* cause;
    bool wantKill;
  };
  const Case kCases[] = {
      {"player", true},    {"player:Steve", true}, {"playerless", true}, {"Player:Steve", false},
      {"a player", false}, {"fall", false},        {"", false},
  };
  // A population of 100 outlasts the seven deaths below, so each row finds animals left in the
  // patch.
  AddPatch(100, 10);
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cause);
    const std::string uuid = "k-" + std::to_string(n++);
    entities().Add(Creature(uuid, 5, 5));
    // Cleared per row so that the counts below cover one call.
    bridge_.logs().Clear();
    Send(TestBridge::MakeEntityEvent(uuid, "death", c.cause));
    EXPECT_EQ(bridge_.logs().CountContaining("Simulation: death reported"), 1);
    EXPECT_EQ(bridge_.logs().CountContaining("Simulation: player kill"), c.wantKill ? 1 : 0);
  }
}

TEST_F(EntityEventTest, DeathReportGoesToThePatchOfTheCreaturesChunk) {
  // Chunk (-1, 1) lies in the patch; chunk (8, 0) of X = 256 does not.
  AddPatch(30, 20);
  // 256 / 32 is chunk 8, one past the patch's last chunk, 7, so this pins the edge of the patch.
  entities().Add(Creature("outside", 256, 0));
  Send(TestBridge::MakeEntityEvent("outside", "death", "player"));
  bridge_.components().engine().VisitPatches([&](const simulation::HabitatPatch& p) {
    EXPECT_DOUBLE_EQ(p.Populations.at(kHare), 30);
    // The key must be absent, not merely zero: a kill outside each patch leaves no trace in the
    // pressure map.
    EXPECT_FALSE(p.HuntingPressure.contains(kHare));
  });
  // The record does not depend on the patch lookup: species, cause and region are complete
  // although the simulation was told of no death.
  EXPECT_EQ(Describe(Recorded().back()),
            Describe(store::Event{"death", 500, R"({"cause":"player"})", "outside", kHare, 1, 0}));
}

TEST_F(EntityEventTest, UnknownUuidIsRecordedWithoutAttributionAndReportsNothing) {
  AddPatch(30, 20);
  for (const char* type : {"death", "tame", "spawn-failed"}) {
    SCOPED_TRACE(type);
    bridge_.logs().Clear();
    // The cause would count as a player kill if the creature were known. Without a stored creature
    // there is neither a species nor a position to report, so the simulation must stay silent.
    Send(TestBridge::MakeEntityEvent("ghost", type, "player:Steve", 42));
    const store::Event recorded = Recorded().back();
    EXPECT_EQ(recorded.Type, type);
    EXPECT_EQ(recorded.UUID, "ghost");
    EXPECT_EQ(recorded.SpeciesID, "");
    // Zero stands in for an unknown region, so region (0, 0) in the log does not by itself mean
    // that the creature was there.
    EXPECT_EQ(recorded.RegionX, 0);
    EXPECT_EQ(recorded.RegionZ, 0);
    EXPECT_FALSE(bridge_.logs().Contains("Simulation:"));
  }
}

TEST_F(EntityEventTest, UnknownTypesAreAcknowledgedAndIgnored) {
  entities().Add(Creature("c-1", 1, 1));
  // Types match exactly: a different letter case, a trailing space or an underscore in place of
  // the hyphen makes another type, and so does the empty string.
  for (const char* type : {"Death", "DEATH", "death ", "Tame", "spawn_failed", "", "explode"}) {
    SCOPED_TRACE(type);
    bridge_.logs().Clear();
    // Not even a world time that is not a number is looked at.
    Send(TestBridge::MakeEntityEvent("c-1", type, "fall", std::numeric_limits<double>::quiet_NaN(),
                                     R"({"uuid":"x","species_id":"s"})"));
    // ElementsAre admits exactly one line, the one that announces the call. A warning about the
    // NaN time would be a second line and fail the test.
    EXPECT_THAT(bridge_.logs().Lines(),
                ElementsAre(fmt::format("EntityEvent: uuid=c-1, type={}, cause=fall", type)));
  }
  EXPECT_THAT(Recorded(), IsEmpty());
  EXPECT_THAT(Broadcast(), IsEmpty());
  // The addon data names uuid "x", so a count of 1 also shows that nothing was registered from it.
  EXPECT_EQ(entities().Count(), 1u);
  EXPECT_TRUE(entities().Get("c-1").has_value());
}

TEST_F(EntityEventTest, NonFiniteWorldTimeIsRecordedAsZeroAndTheEventStillCounts) {
  AddPatch(30, 20);
  entities().Add(Creature("c-1", 1, 1));
  Send(TestBridge::MakeEntityEvent("c-1", "death", "fall",
                                   std::numeric_limits<double>::quiet_NaN()));
  // NaN compares unequal to everything, itself included, so this equality fails if the value slips
  // through unreplaced.
  EXPECT_EQ(Recorded().back().WorldTime, 0);
  const std::vector<v1::EcosystemEvent> broadcast = Broadcast();
  ASSERT_EQ(broadcast.size(), 1u);
  // Log and stream have to agree, so the replacement must happen before the event is handed to
  // both.
  EXPECT_EQ(broadcast[0].world_time(), 0);
  EXPECT_TRUE(bridge_.logs().Contains("Warning: EntityEvent: ignored non-finite world_time NaN"));
  EXPECT_TRUE(bridge_.logs().Contains("death reported"));
  // The bad time must not reach the shared clock either; it still reads zero here.
  EXPECT_EQ(bridge_.components().clock().WorldTime(), 0);
}

// ---- Spawn outcomes ----------------------------------------------------------------

TEST_F(EntityEventTest, SpawnOutcomesReleaseThePendingSpawns) {
  simulation::Engine& engine = bridge_.components().engine();
  engine.RegisterSpecies(simulation::TestPreyParams(), {{"game:hare", 1}}, "fernmarch");
  simulation::HabitatPatch patch;
  patch.ID = "patch-0001";
  for (int x = 0; x < 8; ++x) {
    for (int z = 0; z < 8; ++z) patch.Chunks.push_back({x, z});
  }
  // The species gets its population but no creature in the entity store, and this gap is what the
  // engine orders spawns for.
  patch.Populations[simulation::kTestPreyID] = 40;
  ASSERT_TRUE(bridge_.components().patchStore().Add(std::move(patch)).ok());

  const simulation::SpawnDecision first = engine.GetPatchSpawnDecisions("patch-0001", 64);
  // Without this guard, an engine that ordered nothing would pass the size comparisons below as
  // zero equal to zero.
  ASSERT_FALSE(first.Spawn.empty());
  // Asking again at once yields nothing because the first orders are pending and count towards the
  // population. Each later step of the test changes either the pending spawns or the store and
  // asks again.
  ASSERT_THAT(engine.GetPatchSpawnDecisions("patch-0001", 64).Spawn, IsEmpty());

  // Failed spawns are forgotten: the same deficit is ordered again.
  for (const store::EcoEntity& entity : first.Spawn) {
    Send(TestBridge::MakeEntityEvent(entity.UUID, "spawn-failed", ""));
  }
  const simulation::SpawnDecision again = engine.GetPatchSpawnDecisions("patch-0001", 64);
  EXPECT_EQ(again.Spawn.size(), first.Spawn.size());

  // Confirmed spawns that the store holds count as present.
  for (const store::EcoEntity& entity : again.Spawn) {
    // Stored before it is confirmed. Confirmation ends the pending state, and from then on the
    // creature counts because the store holds it; the other order would leave a moment in which
    // the gap is open again.
    entities().Add(entity);
    Send(TestBridge::MakeEntityEvent(entity.UUID, "spawn-confirmed", ""));
  }
  EXPECT_THAT(engine.GetPatchSpawnDecisions("patch-0001", 64).Spawn, IsEmpty());
  EXPECT_EQ(entities().Count(), again.Spawn.size());
}

// ---- Registrations -----------------------------------------------------------------

TEST_F(EntityEventTest, SpawnTestCreatesTheCreatureReplacingAnyOfItsUuid) {
  store::EcoEntity old = Creature("t-1", 0, 0);
  // The tag marks the earlier creature. If registration merged into the old entry rather than
  // replacing it, the tag would survive and the checks below would fail.
  old.Tags = std::vector<std::string>{"old"};
  entities().Add(old);

  // The creature's identity comes from the addon data, not from the request: the request's uuid
  // "ignored" appears nowhere in the result, and the key "extra" has no effect.
  Send(TestBridge::MakeEntityEvent(
      "ignored", "spawn-test", "", 1,
      R"({"uuid":"t-1","species_id":"game:wolf","vs_entity_code":"wolf-male","x":10.4,"y":64.5,"z":-3.6,"extra":1})"));

  store::EcoEntity want;
  want.UUID = "t-1";
  want.SpeciesID = "game:wolf";
  want.OwnerModID = "fernmarch";
  want.X = 10.4;
  want.Y = 64.5;
  want.Z = -3.6;
  // State, health, saturation and owner are not in the data; the service supplies them.
  want.SimState = "idle";
  want.Health = 20;
  want.Saturation = 10;
  want.VsCode = "wolf-male";
  EXPECT_EQ(entities().Get("t-1"), want);
  EXPECT_FALSE(entities().Get("t-1")->Tags.has_value());
  // The position is logged without decimals, halves going to the even number: 10.4 gives 10, 64.5
  // gives 64 and -3.6 gives -4. The stored coordinates above keep their fractions.
  EXPECT_TRUE(bridge_.logs().Contains(
      "spawn-test: created entity uuid=t-1 species=game:wolf code=wolf-male at (10,64,-4)"));
  // A registration creates a creature but is no ecosystem event, so neither the log nor the
  // subscribers see one.
  EXPECT_THAT(Recorded(), IsEmpty());
  EXPECT_THAT(Broadcast(), IsEmpty());
}

TEST_F(EntityEventTest, TraderObservedTwiceRegistersOnceThenOnlyMoves) {
  Send(TestBridge::MakeEntityEvent(
      "", "trader-observed", "", 1,
      R"({"UUID":"tr-1","Species_Id":"game:trader","VS_Entity_Code":"humanoid-trader","X":1,"Y":2,"Z":3})"));
  std::optional<store::EcoEntity> first = entities().Get("tr-1");
  // ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Tags, std::vector<std::string>{"trader"});
  EXPECT_EQ(first->OwnerModID, "fernmarch");
  EXPECT_EQ(first->SimState, "idle");
  EXPECT_EQ(first->VsCode, "humanoid-trader");
  EXPECT_EQ(first->Health, 20);
  EXPECT_EQ(first->Saturation, 10);

  // The game changed it meanwhile; a second sighting only moves it.
  entities().Update("tr-1", [](store::EcoEntity& e) { e.Health = 7; });
  // Drops the line of the first registration, so that the check at the end can show that the
  // second sighting wrote none.
  bridge_.logs().Clear();
  Send(TestBridge::MakeEntityEvent(
      "", "trader-observed", "", 1,
      R"({"uuid":"tr-1","species_id":"changed","vs_entity_code":"changed","x":-40.5,"y":70,"z":12})"));

  // Starts from the first registration and changes the health set above and the position. The
  // species and code "changed" in the second message must therefore not show up in the stored
  // creature.
  store::EcoEntity want = *first;
  want.Health = 7;
  want.X = -40.5;
  want.Y = 70;
  want.Z = 12;
  EXPECT_EQ(entities().Get("tr-1"), want);
  EXPECT_EQ(entities().Count(), 1u);
  // Checks the tag index as well as the entity count, since a second registration could leave a
  // duplicate there.
  EXPECT_EQ(entities().GetByTag("trader").size(), 1u);
  EXPECT_THAT(bridge_.logs().Lines(),
              ElementsAre("EntityEvent: uuid=, type=trader-observed, cause="));
  EXPECT_THAT(Recorded(), IsEmpty());
}

TEST_F(EntityEventTest, TraderLogLine) {
  Send(
      TestBridge::MakeEntityEvent("", "trader-observed", "", 1,
                                  R"({"uuid":"tr-2","vs_entity_code":"trader","x":0.5,"z":-0.4})"));
  // Halves round to even, so 0.5 prints as 0, and -0.4 keeps its sign and prints as -0. The absent
  // height reads as zero, and the absent species does not stop the registration.
  EXPECT_TRUE(bridge_.logs().Contains(
      "trader-observed: registered trader uuid=tr-2 code=trader at (0,0,-0)"));
}

TEST_F(EntityEventTest, EmptyRegistrationDataDoesNothing) {
  for (const char* type : {"spawn-test", "trader-observed"}) {
    SCOPED_TRACE(type);
    bridge_.logs().Clear();
    Send(TestBridge::MakeEntityEvent("u", type, "", 1, ""));
    // The single line is the one that announces the call. Empty data is thus treated as nothing to
    // do, not as a parse failure, which would add a second line.
    EXPECT_EQ(bridge_.logs().Lines().size(), 1u);
  }
  EXPECT_EQ(entities().Count(), 0u);
}

TEST_F(EntityEventTest, BadRegistrationDataRegistersNothing) {
  // Each text fails for a different reason, among them wrong types, overflow in either direction,
  // nesting past the depth limit and a missing brace. A bad value in one field refuses the whole
  // document, even where the uuid was readable.
  const std::string kBad[] = {
      "not json",
      R"([{"uuid":"u"}])",
      R"({"uuid":42,"x":1})",
      R"({"uuid":"u","x":"12"})",
      R"({"uuid":"u","x":1e400})",
      R"({"uuid":"u","y":-1e400})",
      R"({"uuid":"u","extra":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
      R"({"uuid":"u")",
  };
  for (const char* type : {"spawn-test", "trader-observed"}) {
    for (const std::string& data : kBad) {
      // The trace is cut to 40 characters because one of the texts holds 40000 brackets.
      SCOPED_TRACE(std::string(type) + " " + data.substr(0, 40));
      bridge_.logs().Clear();
      Send(TestBridge::MakeEntityEvent("u", type, "", 1, data));
      const std::vector<std::string> lines = bridge_.logs().Lines();
      // Two lines: the call itself, then the failure. ASSERT keeps the index below within range.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_THAT(lines[1], ::testing::StartsWith(std::string(type) + ": failed to parse data: "));
    }
  }
  EXPECT_EQ(entities().Count(), 0u);
  EXPECT_THAT(Recorded(), IsEmpty());
}

// ---- Event streams ------------------------------------------------------------------

// One EventStream call of a client; cancelled when dropped.
struct Stream {
  Stream(v1::FernmarchService::Stub& stub, const std::string& serverId,
         std::vector<std::string> types,
         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // The deadline bounds each call, so a Read for an event that never comes ends after a minute
    // instead of hanging the test. It uses the system clock because it is a wall-clock time for
    // gRPC.
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    v1::EventStreamRequest request;
    request.set_server_id(serverId);
    for (std::string& type : types) request.add_event_types(std::move(type));
    // Returns without waiting for the server to subscribe the stream. An event broadcast right
    // away could be missed, so tests wait for the subscriber count first.
    reader = stub.EventStream(&context, request);
  }
  ~Stream() {
    // Finish may be called once per call, so a stream that was already finished is left alone.
    // Otherwise the call is cancelled first, because Finish waits for the server to end it and an
    // open stream has no end of its own.
    if (finished) return;
    context.TryCancel();
    (void)reader->Finish();
  }

  // The next `n` events; fewer if the stream ends first.
  std::vector<v1::EcosystemEvent> Read(size_t n) {
    std::vector<v1::EcosystemEvent> events;
    v1::EcosystemEvent event;
    while (events.size() < n && reader->Read(&event)) events.push_back(event);
    // A short result is the sign that the stream ended, so callers check the size before they
    // index into it.
    return events;
  }

  // Waits for the end of the call and returns its status.
  grpc::Status Finish() {
    // Set so that the destructor does not finish the call a second time.
    finished = true;
    return reader->Finish();
  }

  // Asks for the end but does not wait for it, and leaves the flag unset, so the destructor still
  // collects the status.
  void Cancel() { context.TryCancel(); }

  // Declared before the reader so that it is destroyed after it: the context has to outlive the
  // call made with it.
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<v1::EcosystemEvent>> reader;
  bool finished = false;
};

// Unlike the fixture above, this one keeps no subscription of its own. SubscriberCount therefore
// counts just what a test opens, and tests compare it with exact numbers.
class EventStreamConcurrencyTest : public ::testing::Test {
 protected:
  EventBroadcaster& broadcaster() { return bridge_.components().service().broadcaster(); }

  // Opens a stream and waits until the server has subscribed it.
  std::unique_ptr<Stream> Open(std::vector<std::string> types = {},
                               const std::string& serverId = "srv-1") {
    // The wait compares with the count taken here, so no other stream may open or close while one
    // is being opened.
    const size_t before = broadcaster().SubscriberCount();
    auto stream = std::make_unique<Stream>(bridge_.stub(), serverId, std::move(types));
    EXPECT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == before + 1; }));
    return stream;
  }

  void Send(const v1::EntityEventRequest& request) {
    v1::EntityEventResponse response;
    ASSERT_TRUE(bridge_.EntityEvent(request, &response).ok());
  }

  static v1::EcosystemEvent Construction(const std::string& orderId) {
    v1::EcosystemEvent event;
    event.set_event_type("construction_started");
    // The ID is pasted in unescaped, so it must not hold quotes or backslashes.
    event.set_data_json(R"({"order_id":")" + orderId + R"(","village_id":"v","schematic":"s"})");
    return event;
  }

  TestBridge bridge_;
};

// Streams beyond the limit are refused with RESOURCE_EXHAUSTED; once one
// closes, another may open.
TEST(EventStreamLimitTest, StreamsBeyondTheLimitAreRefused) {
  app::Flags flags = TestBridge::Flags();
  flags.maxEventStreams = 2;
  TestBridge bridge(flags, TestBridge::FixedSeeds());
  EventBroadcaster& broadcaster = bridge.components().service().broadcaster();
  // Held by pointer so that the test can end this stream early, while the second stays open to the
  // end.
  auto first = std::make_unique<Stream>(bridge.stub(), "a", std::vector<std::string>{});
  Stream second(bridge.stub(), "b", {});
  ASSERT_TRUE(Eventually([&] { return broadcaster.SubscriberCount() == 2; }));

  Stream third(bridge.stub(), "c", {});
  // Finish can be called without reading, as a refused call delivers no events.
  const grpc::Status refused = third.Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many open event streams (limit 2)");
  EXPECT_TRUE(bridge.logs().Contains(
      "Warning: EventStream refused for server_id=\"c\": 2 streams open (limit 2)"));
  // The refused stream must not have taken a place, not even briefly enough to leave a
  // subscription behind.
  EXPECT_EQ(broadcaster.SubscriberCount(), 2u);

  // The other calls are still served.
  v1::HeartbeatResponse beat;
  EXPECT_TRUE(bridge.Heartbeat(TestBridge::MakeHeartbeat(10), &beat).ok());

  first.reset();  // Cancelled: its place comes free once its call has ended.
  bool opened = false;
  // A refused call is over for good, so each attempt opens a new stream and watches the count for
  // up to 200 ms. A hundred attempts allow about 20 seconds in all.
  for (int attempt = 0; attempt < 100 && !opened; ++attempt) {
    Stream again(bridge.stub(), "d", {});
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!opened && std::chrono::steady_clock::now() < until) {
      opened = broadcaster.SubscriberCount() == 2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(opened);
}

TEST_F(EventStreamConcurrencyTest, FilteredStreamReceivesOnlyItsTypes) {
  // The type is named twice on purpose. The log shows the filter as it was sent, but a death must
  // still arrive once: a second copy of "first" would take the place of "second" below.
  auto stream = Open({"death", "death"});
  EXPECT_TRUE(
      bridge_.logs().Contains("EventStream opened by server_id=srv-1 (filter: [death death])"));

  for (const char* type : {"tame", "damage", "spawn-confirmed", "spawn-failed", "breed"}) {
    Send(TestBridge::MakeEntityEvent("a", type, "x"));
  }
  broadcaster().Broadcast(Construction("o-1"));
  Send(TestBridge::MakeEntityEvent("first", "death", "fall"));
  Send(TestBridge::MakeEntityEvent("a", "tame"));
  Send(TestBridge::MakeEntityEvent("second", "death", ""));

  // Reads exactly as many events as should pass. Any of the others let through would come earlier
  // and push an expected one out.
  const std::vector<v1::EcosystemEvent> got = stream->Read(2);
  ASSERT_EQ(got.size(), 2u);
  // The uuid belongs to no stored creature, so the species is empty and the region is (0,0).
  EXPECT_EQ(Describe(got[0]), "death|500|{\"cause\":\"fall\"}|first||(0,0)");
  EXPECT_EQ(Describe(got[1]), "death|500||second||(0,0)");
  stream->Cancel();
}

TEST_F(EventStreamConcurrencyTest, UnfilteredStreamGetsEveryBroadcastButNeverMigration) {
  // Two crowded neighbouring patches: the tick moves animals between them and
  // logs "migration" events.
  simulation::Engine& engine = bridge_.components().engine();
  engine.RegisterSpecies(simulation::TestPreyParams(), {{"game:hare", 1}}, "fernmarch");
  for (int i = 0; i < 2; ++i) {
    simulation::HabitatPatch patch;
    patch.ID = i == 0 ? "patch-0001" : "patch-0002";
    patch.HabitatType = {2, 2, 3};
    for (int x = 0; x < 8; ++x) {
      // The offset puts the second patch at x 8 to 15, right beside the first one's 0 to 7, with
      // the same z range.
      for (int z = 0; z < 8; ++z) patch.Chunks.push_back({x + 8 * i, z});
    }
    patch.Populations[simulation::kTestPreyID] = 40;
    patch.Neighbors.push_back({i == 0 ? "patch-0002" : "patch-0001", 8, 1});
    patch.LastTickTime = 700;
    ASSERT_TRUE(bridge_.components().patchStore().Add(std::move(patch)).ok());
  }

  auto stream = Open({}, "srv-2");
  EXPECT_TRUE(bridge_.logs().Contains("EventStream opened by server_id=srv-2 (filter: [])"));

  broadcaster().Broadcast(Construction("o-1"));
  engine.TickAllPatches(701);
  // Guards against a hollow pass: if the tick moved no animals, the absence of migration events
  // from the stream would prove nothing.
  bool migrated = false;
  for (const store::Event& e : bridge_.components().eventLog().Recent(100)) {
    migrated = migrated || e.Type == "migration";
  }
  ASSERT_TRUE(migrated) << "the setup must produce migration events";
  Send(TestBridge::MakeEntityEvent("a", "tame"));
  v1::EcosystemEvent complete;
  complete.set_event_type("construction_complete");
  broadcaster().Broadcast(complete);

  // The tick ran between the first and the second broadcast, so a migration event on the stream
  // would appear in second place and break the order checked below.
  const std::vector<v1::EcosystemEvent> got = stream->Read(3);
  std::vector<std::string> types;
  for (const auto& e : got) types.push_back(e.event_type());
  EXPECT_THAT(types, ElementsAre("construction_started", "tame", "construction_complete"));
  EXPECT_EQ(got[0].data_json(), R"({"order_id":"o-1","village_id":"v","schematic":"s"})");
  stream->Cancel();
}

TEST_F(EventStreamConcurrencyTest, StalledSubscriberLosesOnlyItsOwnEventsBeyond64) {
  // Subscribed directly and not read until the end, it stands in for a client that does not keep
  // up, with the same queue size as a real stream.
  auto stalled = broadcaster().Subscribe(EventBroadcaster::kStreamCapacity);
  auto stream = Open();
  // Six more than the 64 places of a queue, so the number lost is known exactly.
  constexpr int kEvents = 70;
  // The stream is read as the events come, so only the stalled subscriber
  // falls behind: a stream that fell 64 events behind would lose its own.
  for (int i = 0; i < kEvents; ++i) {
    Send(TestBridge::MakeEntityEvent(std::to_string(i), "tame"));
    const std::vector<v1::EcosystemEvent> got = stream->Read(1);
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].entity_uuid(), std::to_string(i));
  }

  // The stalled one kept the oldest 64 and lost the rest.
  std::vector<std::string> kept;
  for (;;) {
    auto received = stalled->Receive(std::chrono::steady_clock::time_point::min());
    if (received.status != EventBroadcaster::ReceiveStatus::kMessage) break;
    kept.push_back(received.message->entity_uuid());
  }
  // A full queue refuses the new event rather than discarding an old one, so events 0 to 63 remain
  // and 64 to 69 are lost.
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), "0");
  EXPECT_EQ(kept.back(), "63");
  // 70 sent less 64 kept; the queue counts its own losses.
  EXPECT_EQ(stalled->Dropped(), 6u);
  stream->Cancel();
}

TEST_F(EventStreamConcurrencyTest, CancellingTheStreamRemovesItsSubscription) {
  auto stream = Open();
  auto other = Open();
  ASSERT_EQ(broadcaster().SubscriberCount(), 2u);

  stream->Cancel();
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The client can see its call end before the server has dropped the subscription, so the count
  // is polled rather than read once.
  EXPECT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 1; }));

  // The remaining stream still gets what is broadcast.
  Send(TestBridge::MakeEntityEvent("after", "tame"));
  const std::vector<v1::EcosystemEvent> got = other->Read(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].entity_uuid(), "after");
  other->Cancel();
  EXPECT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 0; }));
}

TEST_F(EventStreamConcurrencyTest, DeadlineEndsTheStreamAndItsSubscription) {
  // A deadline of 300 ms instead of the usual minute. Nobody cancels here and nothing is
  // broadcast, so the stream has to end without a write to reveal that its client is gone.
  Stream stream(bridge_.stub(), "srv", {}, std::chrono::milliseconds(300));
  EXPECT_EQ(stream.Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 0; }));
}

TEST_F(EventStreamConcurrencyTest, SubscriberIdsAreNeverReused) {
  {
    auto first = Open();
    auto second = Open();
    first->Cancel();
    // Cancels both first; the destructors at the end of the block then wait for each call to
    // finish.
    second->Cancel();
  }
  EXPECT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 0; }));
  // Opened after both earlier streams have gone. If freed ids were handed out again, this one
  // would take 0 and the check below would not see 3.
  auto third = Open();
  // Streams took 0, 1 and 2.
  EXPECT_EQ(broadcaster().Subscribe(1)->id(), 3u);
  third->Cancel();
}

// A client whose connection fails without a goodbye: the stream must notice
// and give up its subscription.
TEST_F(EventStreamConcurrencyTest, DroppedConnectionRemovesTheSubscription) {
  struct Case {
    const char* name;
    // Points to the proxy's method that breaks the connection, so both failures share one test
    // body.
    void (testing::TcpProxy::*fail)();
  };
  const Case kCases[] = {
      {"connection closed", &testing::TcpProxy::Cut},
      {"connection gone silent", &testing::TcpProxy::Silence},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new proxy per case, since the last one was broken. It is declared before the stream, so it
    // still exists when the stream's destructor cancels the call.
    testing::TcpProxy proxy(bridge_.port());
    ASSERT_NE(proxy.port(), 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(proxy.port()),
                                       grpc::InsecureChannelCredentials());
    auto stub = v1::FernmarchService::NewStub(channel);
    Stream stream(*stub, "far-away", {});
    ASSERT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 1; }));

    (proxy.*c.fail)();

    // A closed connection shows itself to the server, but a silent one does not. The server has to
    // discover that by itself within the 20 seconds Eventually allows.
    EXPECT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 0; }));
    // Broadcasting afterwards reaches no one and harms nothing.
    Send(TestBridge::MakeEntityEvent("late", "tame"));
  }
}

// A client channel whose receive window never grows past 64 KiB: a stream
// on it that is not read stalls the server's write of a large event.
std::shared_ptr<grpc::Channel> SmallWindowChannel(int port) {
  // Turning off the bandwidth probe stops gRPC from enlarging the window by its own estimate, and
  // the lookahead then holds it at 64 KiB. The local subchannel pool gives the channel a
  // connection of its own instead of one shared with other channels to the same address.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// An event of about 1 MB: far more than a small window takes.
v1::EcosystemEvent LargeEvent(int i) {
  v1::EcosystemEvent event;
  event.set_event_type("construction_started");
  // The number serves as the uuid, so a reader can check which event arrived.
  event.set_entity_uuid(std::to_string(i));
  // 1048576 bytes, 16 times the 64 KiB window, yet below gRPC's default limit of 4 MB for a
  // received message. Tests broadcast it directly, so the limit on EntityEvent data does not
  // apply.
  event.set_data_json(std::string(1 << 20, 'x'));
  return event;
}

// A stream whose client stopped reading, with a write of the server's stuck
// on its full window; a reading stream gets the same events meanwhile.
TEST_F(EventStreamConcurrencyTest, StreamEndsCleanlyWhenItsClientGoesWithAWriteInFlight) {
  struct Case {
    const char* name;
    bool cut;  // the connection fails rather than the call being cancelled
  };
  const Case kCases[] = {{"call cancelled", false}, {"connection closed", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TcpProxy proxy(bridge_.port());
    ASSERT_NE(proxy.port(), 0);
    auto stub = v1::FernmarchService::NewStub(SmallWindowChannel(proxy.port()));
    Stream stalled(*stub, "stalled", {});
    ASSERT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 1; }));
    // Uses the bridge's own stub and so bypasses the proxy; cutting the proxy hits the stalled
    // stream alone.
    auto reading = Open();

    for (int i = 0; i < 3; ++i) broadcaster().Broadcast(LargeEvent(i));
    const std::vector<v1::EcosystemEvent> got = reading->Read(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].entity_uuid(), "2");
    // The reading stream is done; the stalled one keeps its write.
    ASSERT_TRUE(Eventually([&] { return broadcaster().WritesInFlight() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Checked again after a pause: a write that was merely slow would have completed by now, so
    // the one in flight really is stuck on the full window.
    ASSERT_EQ(broadcaster().WritesInFlight(), 1u);

    if (c.cut) {
      proxy.Cut();
    } else {
      stalled.Cancel();
      EXPECT_EQ(stalled.Finish().error_code(), grpc::StatusCode::CANCELLED);
    }
    // Both have to hold. The subscription must be gone, and the abandoned write must have been
    // accounted for as well.
    EXPECT_TRUE(Eventually([&] {
      return broadcaster().SubscriberCount() == 1 && broadcaster().WritesInFlight() == 0;
    }));

    // The other stream carries on.
    Send(TestBridge::MakeEntityEvent("after", "tame"));
    const std::vector<v1::EcosystemEvent> after = reading->Read(1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].entity_uuid(), "after");
    // The next round waits for a count of exactly 1 after opening its stalled stream, so this
    // round has to return the count to zero.
    reading.reset();
    ASSERT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 0; }));
  }
}

// A graceful stop waits for every open stream, but gives up a stalled one
// after the stall timeout; a stream whose client reads still holds it.
TEST_F(EventStreamConcurrencyTest, GracefulStopGivesUpAStalledStreamAfterTheTimeout) {
  // Connects without a proxy: here the client merely stops reading, and its connection stays
  // sound.
  auto stub = v1::FernmarchService::NewStub(SmallWindowChannel(bridge_.port()));
  Stream stalled(*stub, "stalled", {});
  ASSERT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == 1; }));
  auto reading = Open();
  for (int i = 0; i < 3; ++i) broadcaster().Broadcast(LargeEvent(i));
  ASSERT_EQ(reading->Read(3).size(), 3u);
  // The reading stream has taken all three events, so the one write left belongs to the stalled
  // stream.
  ASSERT_TRUE(Eventually([&] { return broadcaster().WritesInFlight() == 1; }));

  broadcaster().EndStalledStreams(std::chrono::milliseconds(300));
  std::promise<void> stopped;
  // Shutdown blocks until the streams have ended, so it needs its own thread; the future lets the
  // test watch it with a time limit. From here to the join the test uses EXPECT and no ASSERT,
  // because returning early would destroy a joinable thread and terminate the process.
  std::thread stop([&] {
    bridge_.server().Shutdown();
    stopped.set_value();
  });
  std::future<void> stoppedFuture = stopped.get_future();

  // The stalled stream goes; the reading one stays, and so does the stop.
  const bool givenUp = Eventually([&] { return broadcaster().SubscriberCount() == 1; });
  EXPECT_TRUE(givenUp);
  if (givenUp) {
    EXPECT_EQ(broadcaster().WritesInFlight(), 0u);
    EXPECT_NE(stalled.Finish().error_code(), grpc::StatusCode::OK);
  } else {
    stalled.Cancel();  // Lets the stop end.
  }
  // A timeout is the wanted result: the stop is still waiting for the reading stream.
  EXPECT_EQ(stoppedFuture.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // Has to come before the join, which would otherwise wait for as long as this stream stays open.
  reading->Cancel();
  EXPECT_EQ(stoppedFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stop.join();
}

// Bursts broadcast at once reach streams on connections of their own, spread
// over the dispatch threads, whole and in order, and leave no write behind.
TEST_F(EventStreamConcurrencyTest, BurstsArriveWholeAndInOrderOnEveryStream) {
  constexpr size_t kStreams = 8;
  // Declared before the streams, so that the streams are destroyed first, while their stubs still
  // exist.
  std::vector<std::unique_ptr<v1::FernmarchService::Stub>> stubs;
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < kStreams; ++i) {
    grpc::ChannelArguments args;
    // Without this, channels to the same address with the same arguments could share one
    // connection, and the streams would no longer be spread.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(v1::FernmarchService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(bridge_.port()), grpc::InsecureChannelCredentials(), args)));
    streams.push_back(std::make_unique<Stream>(*stubs.back(), "s" + std::to_string(i),
                                               std::vector<std::string>{}));
  }
  ASSERT_TRUE(Eventually([&] { return broadcaster().SubscriberCount() == kStreams; }));

  // Numbering runs on across the bursts: the first takes 0 to 63, the next 64, and the third 65
  // and 66. An event left over from an earlier burst would therefore show up as a wrong number.
  int next = 0;
  // A burst fits the queue even when the stream has no write in flight.
  for (const size_t burst : {EventBroadcaster::kStreamCapacity, size_t{1}, size_t{2}, size_t{3},
                             size_t{17}, EventBroadcaster::kStreamCapacity, size_t{1}}) {
    SCOPED_TRACE(burst);
    const int first = next;
    for (size_t i = 0; i < burst; ++i) {
      v1::EcosystemEvent event;
      event.set_event_type("tame");
      event.set_entity_uuid(std::to_string(next++));
      broadcaster().Broadcast(std::move(event));
    }
    // Each stream is read to the end of the burst before the next one starts, so the queues are
    // drained in between and a full burst of 64 fits again.
    for (std::unique_ptr<Stream>& stream : streams) {
      const std::vector<v1::EcosystemEvent> got = stream->Read(burst);
      ASSERT_EQ(got.size(), burst);
      for (size_t i = 0; i < burst; ++i) {
        EXPECT_EQ(got[i].entity_uuid(), std::to_string(first + static_cast<int>(i)));
      }
    }
  }
  // Having read the last event does not mean that the server has already counted its write as
  // done, hence the wait.
  EXPECT_TRUE(Eventually([&] { return broadcaster().WritesInFlight() == 0; }));
}

// ---- Graceful stop of the real server -------------------------------------------------

TEST(EventStreamProcessTest, OpenStreamHoldsTheGracefulStopUntilItsClientLeaves) {
  const int port = testing::FreePort();
  testing::ServerProcess server({"--port", std::to_string(port), "--no-web"});
  // Connecting before the server listens could fail, so its own output is used as the signal.
  ASSERT_TRUE(server.WaitForLine("listening on"));
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = v1::FernmarchService::NewStub(channel);
  auto stream = std::make_unique<Stream>(*stub, "srv", std::vector<std::string>{});
  // The server is another process, so its subscriber count is out of reach. This log line takes
  // its place and makes sure that the stream is open before the signal is sent.
  ASSERT_TRUE(server.WaitForLine("EventStream opened by server_id=srv (filter: [])"));

  server.Signal(SIGTERM);
  ASSERT_TRUE(server.WaitForLine("Shutting down gRPC server..."));
  // -1 means the process was still running after half a second, which is the expected result while
  // a client holds a stream.
  EXPECT_EQ(server.Wait(std::chrono::milliseconds(500)), -1) << "stopped with a stream open";

  // The client leaves: its stream ends and its connection closes.
  stream.reset();
  stub.reset();
  channel.reset();
  // Exit code 0 shows that the process ended through its normal shutdown and was not killed by the
  // signal.
  EXPECT_EQ(server.Wait(), 0) << server.Output();
}

}  // namespace
}  // namespace fernmarch
