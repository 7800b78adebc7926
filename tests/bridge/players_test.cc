// UpdatePlayers through a real gRPC client: the player registry, the tier of
// every stored region and the changes answered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/fernmarch_service.h"
#include "bridge/player_registry.h"
#include "testing/test_bridge.h"
#include "world/region_store.h"

namespace fernmarch {
namespace {

using bridge::PlayerInfo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestBridge;
using ::testing::UnorderedElementsAre;

// For handshakes that only need to name a world.
const std::vector<v1::SpeciesConfig> kNoSpecies;

// (region x, region z, old tier, new tier)
using Change = std::tuple<int, int, int, int>;

v1::PlayerPosition Player(const std::string& uid, double x, double z) {
  v1::PlayerPosition player;
  player.set_player_uid(uid);
  player.set_player_name("name-" + uid);
  player.set_x(x);
  player.set_y(64);
  player.set_z(z);
  player.set_game_mode("survival");
  return player;
}

class PlayersTest : public ::testing::Test {
 protected:
  // Regions must be created here before an update can change their tier, as an update does not add
  // any.
  world::RegionStore& regions() { return bridge_.components().regionStore(); }

  // The changes answered for a request with `players`.
  std::vector<Change> Update(const std::vector<v1::PlayerPosition>& players) {
    v1::UpdatePlayersRequest request;
    for (const v1::PlayerPosition& player : players) *request.add_players() = player;
    v1::UpdatePlayersResponse response;
    const grpc::Status status = bridge_.UpdatePlayers(request, &response);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<Change> changes;
    for (const v1::RegionTierChange& change : response.tier_changes()) {
      changes.emplace_back(change.region_x(), change.region_z(), change.old_tier(),
                           change.new_tier());
    }
    return changes;
  }

  // The region must already be stored, since the result of Get is dereferenced unchecked.
  int StoredTier(int x, int z) { return regions().Get(x, z)->SimTier; }

  TestBridge bridge_;
};

TEST_F(PlayersTest, PositionsRoundDownToTheirRegion) {
  // A region is 256 blocks wide and its index is rounded down, not towards zero. So 255.9 is still
  // region 0 and 256 is region 1, while -0.5 is region -1 and -256.5 is region -2, where
  // truncation would give 0 and -1.
  struct Case {
    double x, z;
    int regionX, regionZ;
  };
  const Case kCases[] = {
      // Just west of the origin: chunk -1, region -1, as the chunk loads
      // place that ground; not chunk 0.
      {-10, 5, -1, 0},  {-40, 5, -1, 0}, {-0.5, -0.5, -1, -1}, {10, 5, 0, 0},
      {255.9, 0, 0, 0}, {256, 0, 1, 0},  {-256, 0, -1, 0},     {-256.5, 0, -2, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "x=" << c.x << " z=" << c.z);
    // A new bridge per case starts all regions at tier 0. With a shared one, the region of the
    // previous case would drop back and add a second change, or a repeated region would give no
    // change at all.
    TestBridge bridge;
    // Covers each region the cases expect along with its neighbours, so a wrongly rounded position
    // shows up as a change in the wrong region instead of none.
    for (int x = -2; x <= 1; ++x) {
      for (int z = -1; z <= 0; ++z) bridge.components().regionStore().GetOrCreate(x, z);
    }
    v1::UpdatePlayersRequest request;
    *request.add_players() = Player("p1", c.x, c.z);
    v1::UpdatePlayersResponse response;
    ASSERT_TRUE(bridge.UpdatePlayers(request, &response).ok());
    ASSERT_EQ(response.tier_changes_size(), 1);
    EXPECT_EQ(response.tier_changes(0).region_x(), c.regionX);
    EXPECT_EQ(response.tier_changes(0).region_z(), c.regionZ);
    EXPECT_EQ(response.tier_changes(0).old_tier(), v1::SIM_STANDARD);
    EXPECT_EQ(response.tier_changes(0).new_tier(), v1::SIM_NAVIGATING);
    // The stored tier is a plain number: 0 for SIM_STANDARD, 1 for SIM_NAVIGATING.
    EXPECT_EQ(bridge.components().regionStore().Get(c.regionX, c.regionZ)->SimTier, 1);
  }
}

TEST_F(PlayersTest, TiersFollowEachRequestAndAreStored) {
  // Blocks 0 to 255 in x belong to the first region and 256 to 511 to the second, so the player at
  // x = 300 is alone in region (1, 0). Nobody comes near (5, 5).
  regions().GetOrCreate(0, 0);
  regions().GetOrCreate(1, 0);
  regions().GetOrCreate(5, 5);

  // Two players in one region: one change.
  EXPECT_THAT(Update({Player("a", 10, 10), Player("b", 20, 30), Player("c", 300, 10)}),
              UnorderedElementsAre(Change{0, 0, 0, 1}, Change{1, 0, 0, 1}));
  EXPECT_EQ(StoredTier(0, 0), 1);
  EXPECT_EQ(StoredTier(1, 0), 1);
  EXPECT_EQ(StoredTier(5, 5), 0);

  // The same request again changes nothing.
  EXPECT_THAT(Update({Player("a", 10, 10), Player("b", 20, 30), Player("c", 300, 10)}), IsEmpty());

  // Only this request's players count: region (1, 0) loses its player.
  EXPECT_THAT(Update({Player("a", 10, 10)}), ElementsAre(Change{1, 0, 1, 0}));
  EXPECT_EQ(StoredTier(1, 0), 0);

  // No players: every tier-1 region drops and is reported.
  regions().SetSimTier(5, 5, 1);
  // Region (5, 5) was raised directly in the store without any player. It is reported all the
  // same, because changes are worked out against the stored tier and not against the players of
  // the previous request.
  EXPECT_THAT(Update({}), UnorderedElementsAre(Change{0, 0, 1, 0}, Change{5, 5, 1, 0}));
  EXPECT_EQ(StoredTier(0, 0), 0);
  EXPECT_EQ(StoredTier(5, 5), 0);
  EXPECT_THAT(Update({}), IsEmpty());
}

TEST_F(PlayersTest, PlayerOutsideStoredRegionsChangesNothing) {
  regions().GetOrCreate(0, 0);
  // 100000 / 256 is about 390.6, so this is region (390, -391), which is not stored.
  EXPECT_THAT(Update({Player("far", 100000, -100000)}), IsEmpty());
  // The update has not created the player's region either.
  EXPECT_EQ(regions().Count(), 1);
}

TEST_F(PlayersTest, EveryReportedPlayerStaysListedUntilTheWorldChanges) {
  bridge::FernmarchService& service = bridge_.components().service();
  v1::HandshakeResponse handshake;
  // Gives the bridge its world, so that the later handshakes can count as the same world or as
  // another one.
  ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-1", kNoSpecies), &handshake).ok());

  Update({Player("a", 1, 2), Player("b", 3, 4)});
  Update({Player("a", -5, -6)});
  // Player b is missing from the second request yet remains listed. Tiers look only at the current
  // request, while the registry keeps what earlier ones reported.
  EXPECT_THAT(service.Players(),
              UnorderedElementsAre(PlayerInfo{"a", "name-a", -5, 64, -6, "survival"},
                                   PlayerInfo{"b", "name-b", 3, 64, 4, "survival"}));
  Update({});
  EXPECT_EQ(service.Players().size(), 2u);

  // The same world again keeps them; another world forgets them.
  ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-1", kNoSpecies), &handshake).ok());
  EXPECT_EQ(service.Players().size(), 2u);
  ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-2", kNoSpecies), &handshake).ok());
  EXPECT_THAT(service.Players(), IsEmpty());
}

TEST_F(PlayersTest, LaterReportOfOneUidInOneRequestWins) {
  // Players are recorded in the order of the request, so the second position replaces the first.
  Update({Player("a", 1, 2), Player("a", 7, 8)});
  const std::vector<PlayerInfo> players = bridge_.components().service().Players();
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].X, 7);
  EXPECT_EQ(players[0].Z, 8);
}

// Players the bridge keeps reporting under new ids never grow the registry
// past its bound: the ones reported longest ago go, with one line the first
// time.
TEST_F(PlayersTest, NewPlayersBeyondTheBoundReplaceTheOnesReportedLongestAgo) {
  // Must match the registry's default limit: a smaller number would leave room for the late
  // players, and a larger one would already trigger the warning while the crowd is recorded.
  constexpr int kBound = 10000;  // The registry's default.
  std::vector<v1::PlayerPosition> crowd;
  for (int i = 0; i < kBound; ++i) crowd.push_back(Player("p" + std::to_string(i), 0, 0));
  // Fills the registry exactly to its bound, which forgets nobody and so logs nothing.
  Update(crowd);
  EXPECT_EQ(bridge_.components().service().Players().size(), size_t{kBound});
  EXPECT_FALSE(bridge_.logs().Contains("player registry full"));

  // Within one request the first player listed counts as the oldest, so these two take the places
  // of p0 and p1, and late-3 then takes that of p2.
  Update({Player("late-1", 0, 0), Player("late-2", 0, 0)});
  Update({Player("late-3", 0, 0)});
  const std::vector<PlayerInfo> players = bridge_.components().service().Players();
  EXPECT_EQ(players.size(), size_t{kBound});
  int late = 0;
  for (const PlayerInfo& player : players) {
    EXPECT_NE(player.UID, "p0");
    if (player.UID.starts_with("late-")) ++late;
  }
  EXPECT_EQ(late, 3);
  // Both late requests forget players, but only the first of them writes the line; otherwise a
  // full registry would log on each update.
  EXPECT_EQ(bridge_.logs().CountContaining(
                "Warning: UpdatePlayers: player registry full; the players reported longest ago "
                "are forgotten"),
            1);
}

TEST_F(PlayersTest, NonFiniteAndHugePositionsStayOnTheGrid) {
  regions().GetOrCreate(0, 0);
  // NaN and 1e300 fit no integer, and converting them directly is undefined behaviour in C++, so
  // they have to be brought into range before a region is computed. The two reports together raise
  // only region (0, 0), once.
  EXPECT_THAT(Update({Player("nan", std::nan(""), std::nan("")), Player("inf", 1e300, -1e300)}),
              ElementsAre(Change{0, 0, 0, 1}));
}

}  // namespace
}  // namespace fernmarch
