// The dashboard's JSON views over a world with content: the real components
// of the test bridge, the dashboard server on a free port, real HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "app/dashboard_providers.h"
#include "testing/http_client.h"
#include "testing/server_process.h"
#include "testing/test_bridge.h"
#include "web/auth_config.h"
#include "web/server.h"
#include "web/sse_broadcaster.h"

namespace fernmarch {
namespace {

using namespace std::chrono_literals;
using testing::HttpFetch;
using testing::HttpReply;
using testing::RawConnection;

// The test bridge's components behind a dashboard without a password.
class DashboardDataTest : public ::testing::Test {
 protected:
  DashboardDataTest()
      : port_(testing::FreePort()),
        providers_(bridge_.components().service(), bridge_.components().engine(),
                   bridge_.components().entityStore(), bridge_.components().settlementStore()),
        auth_("", web::AuthConfig::Secret{}),
        feed_(bridge_.logs().logger()),
        server_(bridge_.components().entityStore(), bridge_.components().regionStore(),
                bridge_.components().eventLog(), bridge_.components().clock(), providers_.Roles(),
                feed_, auth_, port_, bridge_.logs().logger()) {
    // Start has a thread of its own while the constructor tries to connect every 5 ms, for at most
    // 10 s, so that tests send their requests only after the port accepts connections.
    thread_ = std::thread([this] { EXPECT_TRUE(server_.Start().ok()); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!RawConnection(port_).connected() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~DashboardDataTest() override {
    // Stop has to come before the join, which waits for Start to return. The join has to come
    // before the members go, because destroying a std::thread that is still joinable ends the
    // process.
    server_.Stop();
    thread_.join();
  }

  // Discards the status code; a test that needs it calls HttpFetch itself.
  std::string Body(const std::string& target) { return HttpFetch(port_, "GET", target).body; }
  store::EntityStore& entities() { return bridge_.components().entityStore(); }

  // Fills the fields that the entity view shows and leaves home and tags unset, so a test adds
  // only what it is about.
  static store::EcoEntity Entity(const std::string& uuid) {
    store::EcoEntity entity;
    entity.UUID = uuid;
    entity.SpeciesID = "fernmarch:hare";
    entity.X = 1.5;
    entity.Y = 64;
    entity.Z = -3;
    entity.VsCode = "game:hare";
    entity.SimState = "idle";
    entity.BirthTime = 12;
    entity.AgeStage = "adult";
    return entity;
  }

  // Members are built in the order declared here, and destroyed in reverse. The bridge comes first
  // because the providers, the feed and the server are built from its components and logs, and the
  // server comes after the providers, login and feed passed to it.
  testing::TestBridge bridge_;
  const int port_;
  app::DashboardProviders providers_;
  web::AuthConfig auth_;
  web::SSEBroadcaster feed_;
  web::Server server_;
  std::thread thread_;
};

TEST_F(DashboardDataTest, EntitiesCarryAHomeOnlyWhenTheyHaveOne) {
  store::EcoEntity homeless = Entity("a");
  entities().Add(homeless);
  // Comparing the whole body fixes the order of the keys, the short number form (64, not 64.0) and
  // the newline at the end, and proves that no home key is written.
  EXPECT_EQ(Body("/api/entities"),
            R"([{"uuid":"a","species_id":"fernmarch:hare","x":1.5,"y":64,"z":-3,)"
            R"("vs_code":"game:hare","sim_state":"idle","birth_time":12,"age_stage":"adult"}])"
            "\n");
  entities().Remove("a");
  store::EcoEntity housed = Entity("b");
  store::HomeData home;
  home.X = 1;
  home.Y = 2;
  home.Z = 3;
  home.HomeType = "burrow";
  home.State = "active";
  housed.Home = home;
  entities().Add(housed);
  // The search runs from age_stage to the closing braces, so home must be the last key and hold
  // just these five.
  EXPECT_NE(
      Body("/api/entities")
          .find(
              R"("age_stage":"adult","home":{"x":1,"y":2,"z":3,"type":"burrow","state":"active"}})"),
      std::string::npos);
}

TEST_F(DashboardDataTest, EventLogTakesNFromOneTo200AndOmitsEmptyKeys) {
  // More events than the largest n allowed, so an answer with 200 shows a limit and not the end of
  // the log.
  for (int i = 0; i < 250; ++i) {
    store::Event event;
    event.Type = "t" + std::to_string(i);
    event.WorldTime = i;
    bridge_.components().eventLog().Push(event);
  }
  // Counts events by their type key, which each event carries once; the types used here, such as
  // t7, cannot match the quoted word.
  auto count = [&](const std::string& query) {
    const std::string body = Body("/api/events/log" + query);
    size_t n = 0;
    for (size_t at = body.find("\"type\""); at != std::string::npos;
         at = body.find("\"type\"", at + 1))
      ++n;
    return n;
  };
  struct Case {
    const char* query;
    size_t events;
  };
  // A bad n falls back to 50 instead of moving to the nearest bound: 201 gives 50, not 200. %2B7
  // decodes to +7 and is read as 7, whereas a bare plus in a query decodes to a blank, which makes
  // the number invalid.
  const Case cases[] = {{"", 50},       {"?n=0", 50},   {"?n=201", 50}, {"?n=-5", 50},
                        {"?n=abc", 50}, {"?n=", 50},    {"?n=1.5", 50}, {"?n=200", 200},
                        {"?n=1", 1},    {"?n=%2B7", 7}, {"?n=+7", 50},  {"?x=1&n=3", 3}};
  for (const Case& c : cases) EXPECT_EQ(count(c.query), c.events) << c.query;
  // Newest first, with only the keys that have a value.
  EXPECT_EQ(Body("/api/events/log?n=1"), R"([{"type":"t249","world_time":249}])"
                                         "\n");

  bridge_.components().eventLog().Clear();
  store::Event event;
  event.Type = "death";
  event.WorldTime = 1.25;
  event.UUID = "u1";
  // A region coordinate of zero counts as having no value, so region_x is absent from the answer
  // below while region_z appears.
  event.RegionX = 0;
  event.RegionZ = 3;
  event.DataJSON = R"({"cause":"<old age>"})";
  bridge_.components().eventLog().Push(event);
  EXPECT_EQ(Body("/api/events/log"),
            R"([{"type":"death","world_time":1.25,"uuid":"u1","region_z":3,)"
            R"("data":"{\"cause\":\"\u003cold age\u003e\"}"}])"
            "\n");
}

TEST_F(DashboardDataTest, SettlementsCountTheirTaggedVillagers) {
  bridge_.components().settlementStore().ReplaceAll({store::Settlement{.VillageID = "v1",
                                                                       .VillageName = "Ashford",
                                                                       .VillageType = "farm",
                                                                       .Biome = "plains",
                                                                       .CenterX = 10,
                                                                       .CenterY = 70,
                                                                       .CenterZ = -20,
                                                                       .VillageRadius = 48,
                                                                       .CreatedGameTime = 5}});
  for (const char* uuid : {"s1", "s2", "s3"}) {
    store::EcoEntity settler = Entity(uuid);
    settler.Tags = std::vector<std::string>{"villager", "v1"};
    entities().Add(settler);
  }
  store::EcoEntity stranger = Entity("s4");
  // Carries another village's tag, so the count for v1 must stay at 3 although the store holds
  // four entities.
  stranger.Tags = std::vector<std::string>{"v2"};
  entities().Add(stranger);
  EXPECT_EQ(Body("/api/settlements"),
            R"([{"village_id":"v1","village_name":"Ashford","village_type":"farm",)"
            R"("biome":"plains","center_x":10,"center_y":70,"center_z":-20,)"
            R"("village_radius":48,"created_game_time":5,"villager_count":3}])"
            "\n");
  // Status counts settlements, not villagers.
  EXPECT_NE(Body("/api/status").find(R"("settlement_count":1)"), std::string::npos);
}

TEST_F(DashboardDataTest, PatchesShowTheirCentreAndOmitAbsentPressure) {
  simulation::HabitatPatch patch;
  // With chunks of 32 blocks, these two cover x from 0 to 64 and z from 0 to 32, which puts the
  // centre at 32, 16. Empty maps and lists are still written as {} and [].
  patch.Chunks = {{0, 0}, {1, 0}};
  patch.Populations["fernmarch:hare"] = 12.5;
  ASSERT_TRUE(bridge_.components().patchStore().Add(patch).ok());
  const std::string body = Body("/api/patches");
  EXPECT_NE(
      body.find(
          R"("chunk_count":2,"chunks":[[0,0],[1,0]],"populations":{"fernmarch:hare":12.5},"carrying_caps":{},"neighbors":[],"center_x":32,"center_z":16})"),
      std::string::npos)
      << body;
  // No pressure was set, so the key must be absent altogether, not null or zero.
  EXPECT_EQ(body.find("hunting_pressure"), std::string::npos);
  EXPECT_NE(Body("/api/status").find(R"("patch_count":1)"), std::string::npos);
}

TEST_F(DashboardDataTest, HistoryShowsEachTickOfAPatchAndTheWorldTotal) {
  for (const char* id : {"p1", "p2"}) {
    simulation::HabitatPatch patch;
    patch.ID = id;
    // The digit in the ID picks the data: p1 gets chunk 0 and 12.5 hares, p2 gets chunk 5 and 4
    // hares.
    patch.Chunks = {{id[1] == '1' ? 0 : 5, 0}};
    patch.Populations["fernmarch:hare"] = id[1] == '1' ? 12.5 : 4;
    ASSERT_TRUE(bridge_.components().patchStore().Add(patch).ok());
  }
  // Both ticks get the same argument, yet each must add its own entry, which is why the arrays
  // below have two equal values.
  bridge_.components().engine().TickAllPatches(100);
  bridge_.components().engine().TickAllPatches(100);
  // The colon is percent-encoded here and plain in the second request; both forms must find the
  // species.
  const std::string patch = Body("/api/history?patch=p1&species=fernmarch%3Ahare");
  EXPECT_NE(patch.find(R"({"patch":"p1","species":"fernmarch:hare","capacity":360,"times":[)"),
            std::string::npos)
      << patch;
  EXPECT_NE(patch.find(R"("populations":[12.5,12.5]})"), std::string::npos) << patch;
  const std::string world = Body("/api/history?species=fernmarch:hare");
  EXPECT_NE(world.find(R"({"patch":null,)"), std::string::npos) << world;
  // Without a patch parameter the patch is null and each entry adds up the patches: 12.5 + 4 =
  // 16.5.
  EXPECT_NE(world.find(R"("populations":[16.5,16.5]})"), std::string::npos) << world;
}

TEST_F(DashboardDataTest, SpeciesShowPreyInOrderAndHomesTheirOwnersSpecies) {
  simulation::SpeciesParams fox;
  fox.SpeciesID = "m:fox";
  // The answer must list the prey in this order, and having prey is what shows the fox as a
  // predator.
  fox.PreysOn = {{.PreySpeciesID = "m:hare"}, {.PreySpeciesID = "m:vole"}};
  bridge_.components().engine().RegisterSpecies(fox, {{"game:fox", 1}, {"game:fox2", 2}}, "m");
  const std::string species = Body("/api/species");
  EXPECT_NE(
      species.find(
          R"("vs_entity_codes":["game:fox","game:fox2"],"is_predator":true,"prey_species":["m:hare","m:vole"],"has_lifecycle":false,"has_home":false})"),
      std::string::npos)
      << species;

  entities().Add(Entity("owner"));
  auto& homes = bridge_.components().engine().HomeManager();
  homes.SeekHome("owner", "burrow", "small", 1, 2, 3, 10);
  // No entity has this ID, so the species of the owner cannot be looked up. The home is still
  // listed, without a species_id key, and it still counts in the status.
  homes.SeekHome("gone", "den", "large", 4, 5, 6, 10);
  const std::string body = Body("/api/homes");
  EXPECT_NE(
      body.find(
          R"({"owner_uuid":"owner","species_id":"fernmarch:hare","x":1,"y":2,"z":3,"home_type":"burrow","state":"seeking"})"),
      std::string::npos)
      << body;
  EXPECT_NE(
      body.find(R"({"owner_uuid":"gone","x":4,"y":5,"z":6,"home_type":"den","state":"seeking"})"),
      std::string::npos)
      << body;
  EXPECT_NE(Body("/api/status").find(R"("home_count":2)"), std::string::npos);
}

TEST_F(DashboardDataTest, PlayersReportedByTheBridgeAreListedAndCounted) {
  // The player is reported through the gRPC stub and not put into a store directly, so the test
  // covers the whole way from the bridge to the web view.
  testing::v1::UpdatePlayersRequest request;
  // The request owns the new entry; the pointer serves only to fill it in and must not be freed.
  testing::v1::PlayerPosition* player = request.add_players();
  player->set_player_uid("uid-1");
  player->set_player_name("Ada");
  player->set_x(10.5);
  player->set_y(70);
  player->set_z(-4);
  player->set_game_mode("survival");
  testing::v1::UpdatePlayersResponse response;
  grpc::ClientContext context;
  ASSERT_TRUE(bridge_.stub().UpdatePlayers(&context, request, &response).ok());
  EXPECT_EQ(Body("/api/players"),
            R"([{"uid":"uid-1","name":"Ada","x":10.5,"y":70,"z":-4,"game_mode":"survival"}])"
            "\n");
  // The comma in the search keeps a count such as 10 from matching.
  EXPECT_NE(Body("/api/status").find(R"("player_count":1,)"), std::string::npos);
}

TEST_F(DashboardDataTest, ANumberJsonCannotCarryGivesAnEmptyAnswerAndALogLine) {
  store::EcoEntity broken = Entity("nan");
  broken.X = std::nan("");
  entities().Add(broken);
  const HttpReply reply = HttpFetch(port_, "GET", "/api/entities");
  // The client cannot tell the failure from the status: it gets 200 and a body without even the
  // usual newline. Only the log line names the cause.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(bridge_.logs().Contains("Web: JSON encode error: json: unsupported value: NaN"));
}

TEST_F(DashboardDataTest, AFeedClientThatNeverReadsHoldsUpNobody) {
  // Snapshots large enough to fill a socket that is never read.
  for (int i = 0; i < 5000; ++i) entities().Add(Entity("entity-" + std::to_string(i)));
  RawConnection stuck(port_);
  // A small receive buffer fills sooner, so the server soon finds it cannot send more to this
  // client.
  stuck.ShrinkReceiveBuffer();
  ASSERT_TRUE(stuck.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection reader(port_);
  ASSERT_TRUE(reader.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Snapshots keep reaching the reading client while the other reads
  // nothing, and the API keeps answering. The first snapshot alone fills the
  // stuck client's socket: were the broadcaster held up by it, no snapshot
  // would follow (a feed is never timed out), so the deadline is generous.
  const auto snapshots = [](const std::string& got) {
    // Counts the places where an event's data opens as a JSON array, which is how a snapshot
    // starts.
    size_t count = 0;
    for (size_t at = got.find("data: ["); at != std::string::npos;
         at = got.find("data: [", at + 1)) {
      ++count;
    }
    return count;
  };
  // Waits for the reader's first snapshot, so the feed is already sending when the API is asked.
  std::string got = reader.ReadUntil("data: [", 30s);
  EXPECT_EQ(HttpFetch(port_, "GET", "/api/status").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (snapshots(got) < 3 && std::chrono::steady_clock::now() < deadline) {
    // The text searched for is not expected in the feed, so each call simply reads for its 500 ms.
    got = reader.ReadUntil("(read for a while)", 500ms);
  }
  EXPECT_GE(snapshots(got), 3u);
  // The stuck client must still be subscribed; otherwise the reader might have been served only
  // because the other had been removed.
  EXPECT_EQ(feed_.SubscriberCount(), 2u);
}

TEST_F(DashboardDataTest, ClosingAFeedRemovesItsSubscriber) {
  {
    // Lives only in this inner block, whose end destroys the connection and so closes the feed.
    RawConnection client(port_);
    ASSERT_TRUE(client.Send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Once the response headers have ended, the subscriber must already be registered, so the
    // count can be checked without polling.
    client.ReadUntil("\r\n\r\n", 5s);
    EXPECT_EQ(feed_.SubscriberCount(), 1u);
  }
  // The server notices the closed connection in its own time, so the count is polled for up to 2
  // s. The check after the loop makes a timeout fail.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (feed_.SubscriberCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(feed_.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace fernmarch
