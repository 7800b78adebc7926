// Seeded runs of the bridge simulator against the real server binary: every
// method is called, no call fails, the server's entities, patches and
// villages (read back through the query calls) agree with what the game
// saw, and the same seed on a fresh server makes the same world.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge_sim.h"
#include "fernmarch.grpc.pb.h"
#include "testing/server_process.h"

namespace fernmarch::bridge_sim {
namespace {

namespace v1 = fernmarch::v1;
using fernmarch::testing::FreePort;
using fernmarch::testing::ServerProcess;

// The real server on a free loopback port, dashboard off.
struct Server {
  Server() : port(FreePort()), process({"--port", std::to_string(port), "--no-web"}) {
    EXPECT_TRUE(process.WaitForLine(" listening on ")) << process.Output();
    channel = grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials());
    stub = v1::FernmarchService::NewStub(channel);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }

  int port;
  ServerProcess process;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v1::FernmarchService::Stub> stub;
};

SimOptions Options(const Server& server, uint64_t seed, int64_t ticks) {
  SimOptions options;
  options.address = server.Address();
  options.seed = seed;
  options.ticks = ticks;
  options.tickInterval = std::chrono::milliseconds(0);
  // Four game hours a tick: populations grow, creatures age into seeking
  // homes, and the run stays in the first two months (no breeding).
  options.speed = 4;
  options.quiet = true;
  return options;
}

int RunSim(BridgeSim& sim) {
  const std::atomic<bool> stop{false};
  return sim.Run(stop, nullptr);
}

v1::QueryPatchesResponse Patches(const Server& server, const Bounds& box) {
  grpc::ClientContext context;
  v1::QueryPatchesRequest request;
  request.set_min_x(box.minX);
  request.set_min_z(box.minZ);
  request.set_max_x(box.maxX - 1);
  request.set_max_z(box.maxZ - 1);
  v1::QueryPatchesResponse response;
  EXPECT_TRUE(server.stub->QueryPatches(&context, request, &response).ok());
  return response;
}

TEST(BridgeSimRunTest, SeededRunCallsEveryMethodAndAgreesWithTheServer) {
  Server server;
  BridgeSim sim(Options(server, 7, 60));
  EXPECT_EQ(RunSim(sim), 0) << sim.Summary();
  const std::string summary = sim.Summary();

  // Every method called, and no call failed.
  const std::vector<MethodStats> methods = sim.CallStats().Snapshot();
  for (int i = 0; i < kMethodCount; ++i) {
    const auto method = static_cast<Method>(i);
    EXPECT_GE(methods[i].calls, 1u) << MethodName(method) << "\n" << summary;
    for (const auto& [code, count] : methods[i].failures) {
      ADD_FAILURE() << MethodName(method) << " " << StatusCodeName(code) << " x" << count << "\n"
                    << summary;
    }
  }
  EXPECT_EQ(sim.CallStats().Failures(), 0u) << summary;

  ASSERT_EQ(sim.Drivers().size(), 1u);
  const CallDriver& driver = *sim.Drivers()[0];
  WorldTally tally = driver.Tally();
  const Verification& v = driver.Result();
  EXPECT_EQ(tally.Mismatches(), 0u) << summary;
  ASSERT_TRUE(v.ran) << v.skippedReason;
  EXPECT_EQ(v.Problems(), 0u) << summary;
  // The world lived: creatures were spawned, confirmed, moved, killed.
  EXPECT_GT(tally.spawnsConfirmed, 10u) << summary;
  EXPECT_GT(tally.deathsReported, 0u) << summary;
  EXPECT_GT(tally.chunkUnloads, 0u) << summary;
  EXPECT_GT(tally.eventsReceived["spawn-confirmed"], 0u) << summary;
  EXPECT_EQ(v.offspringOnServer, 0u) << "no breeding month in the run\n" << summary;

  // The server's entities in the world, read back here.
  const Bounds box = driver.WorldBox();
  {
    grpc::ClientContext context;
    v1::QueryEntitiesRequest request;
    request.set_min_x(box.minX);
    request.set_min_z(box.minZ);
    request.set_max_x(box.maxX);
    request.set_max_z(box.maxZ);
    v1::QueryEntitiesResponse response;
    ASSERT_TRUE(server.stub->QueryEntities(&context, request, &response).ok());
    std::set<std::string> onServer;
    for (const v1::EcoEntityData& entity : response.entities()) onServer.insert(entity.uuid());
    // Every creature of the game is there; beyond them only settlers made
    // in chunks the game has not loaded since (a villager died and was
    // replaced there).
    size_t gameOnServer = 0;
    for (const std::string& uuid : driver.Ledger().Uuids()) {
      EXPECT_TRUE(onServer.contains(uuid)) << uuid << "\n" << summary;
      gameOnServer += onServer.contains(uuid);
    }
    EXPECT_EQ(onServer.size() - gameOnServer, v.settlersOnServer) << summary;
    EXPECT_EQ(onServer.size(), v.serverEntities);
  }

  // Patches: the same set the simulator saw, covering at least what the
  // climate exports reported.
  const v1::QueryPatchesResponse patches = Patches(server, box);
  uint64_t chunks = 0;
  for (const v1::PatchInfo& patch : patches.patches()) chunks += patch.chunk_count();
  EXPECT_EQ(static_cast<uint64_t>(patches.patches_size()), v.patchesOnServer);
  EXPECT_EQ(static_cast<uint64_t>(patches.patches_size()), v.patchesSeen);
  EXPECT_EQ(chunks, v.patchChunks);
  EXPECT_GE(chunks, tally.exportedCoveredChunks);
  EXPECT_LE(chunks, 9u * 256u);
  EXPECT_EQ(tally.regionsExported, 9u);

  // Villages: each has exactly its composition, counted through the
  // settlers' village tags.
  EXPECT_TRUE(v.villagesSynced);
  int64_t wanted = 0;
  for (const VillagePlan& village : driver.World().Villages()) {
    for (const auto& [role, count] : village.composition) wanted += count;
  }
  EXPECT_EQ(static_cast<int64_t>(v.settlersTotal), wanted) << summary;
  EXPECT_EQ(v.villagesShort, 0u) << summary;
  EXPECT_GT(tally.settlersReceived, 0u) << summary;
  // Construction went through its orders, and players changed region tiers.
  EXPECT_GT(tally.workOrdersCreated, 0u) << summary;
  EXPECT_GT(tally.progressReports, 0u) << summary;
  EXPECT_GT(tally.workOrdersCompleted, 0u) << summary;
  EXPECT_GT(tally.eventsReceived["construction_started"], 0u) << summary;
  EXPECT_GT(tally.tierChanges, 0u) << summary;
}

TEST(BridgeSimRunTest, BreedingMonthsBringNewbornsWithoutContradictions) {
  Server server;
  SimOptions options = Options(server, 11, 60);
  // Month index 4 of year 1, when both species breed.
  options.startTime = 2592 + 4 * 216 + 6;
  options.speed = 2;
  BridgeSim sim(options);
  EXPECT_EQ(RunSim(sim), 0) << sim.Summary();
  const CallDriver& driver = *sim.Drivers()[0];
  const WorldTally tally = driver.Tally();
  EXPECT_GT(tally.newbornsReceived, 0u) << sim.Summary();
  EXPECT_EQ(tally.spawnedAndDespawned, 0u) << sim.Summary();
  EXPECT_EQ(tally.Mismatches(), 0u) << sim.Summary();
  EXPECT_EQ(driver.Result().Problems(), 0u) << sim.Summary();
  EXPECT_EQ(sim.CallStats().Failures(), 0u) << sim.Summary();
}

TEST(BridgeSimRunTest, SameSeedMakesTheSameWorldOnAFreshServer) {
  std::array<Server, 2> servers;
  std::vector<std::unique_ptr<BridgeSim>> sims;
  for (Server& server : servers) {
    sims.push_back(std::make_unique<BridgeSim>(Options(server, 21, 6)));
    EXPECT_EQ(RunSim(*sims.back()), 0) << sims.back()->Summary();
  }
  const CallDriver& first = *sims[0]->Drivers()[0];
  const CallDriver& second = *sims[1]->Drivers()[0];
  EXPECT_EQ(first.World().Fingerprint(), second.World().Fingerprint());

  // The servers grew the same habitat patches from the two runs' climate.
  auto layout = [](const v1::QueryPatchesResponse& response) {
    std::vector<std::pair<std::string, int32_t>> patches;
    for (const v1::PatchInfo& patch : response.patches()) {
      patches.emplace_back(patch.habitat_type(), patch.chunk_count());
    }
    std::sort(patches.begin(), patches.end());
    return patches;
  };
  const auto layoutA = layout(Patches(servers[0], first.WorldBox()));
  EXPECT_FALSE(layoutA.empty());
  EXPECT_EQ(layoutA, layout(Patches(servers[1], second.WorldBox())));

  // And hold the same terrain for the chunks where the players entered.
  for (const PlayerPlan& player : first.World().Players()) {
    const ChunkPos chunk = Movement::ChunkOf({player.x, player.z});
    std::array<v1::QueryTerrainResponse, 2> answers;
    for (size_t i = 0; i < 2; ++i) {
      grpc::ClientContext context;
      v1::QueryTerrainRequest request;
      request.set_chunk_x(chunk.first);
      request.set_chunk_z(chunk.second);
      ASSERT_TRUE(servers[i].stub->QueryTerrain(&context, request, &answers[i]).ok());
    }
    EXPECT_TRUE(answers[0].exists());
    EXPECT_EQ(answers[0].SerializeAsString(), answers[1].SerializeAsString());
  }
}

// Runs the simulator binary and collects its standard output and exit
// status.
std::pair<int, std::string> RunBinary(const std::string& arguments) {
  const std::string command =
      std::string(FERNMARCH_BRIDGE_SIM_BINARY) + " " + arguments + " 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(BridgeSimRunTest, BinaryEndsABoundedRunWithItsSummary) {
  Server server;
  const auto [status, out] =
      RunBinary("--addr " + server.Address() + " --duration 1 --tick-ms 100 --seed 3 --quiet");
  EXPECT_EQ(status, 0) << out;
  for (int i = 0; i < kMethodCount; ++i) {
    EXPECT_NE(out.find(std::string("\n") + MethodName(static_cast<Method>(i)) + " "),
              std::string::npos)
        << out;
  }
  EXPECT_NE(out.find("entities: the game holds "), std::string::npos) << out;
  EXPECT_NE(out.find("verification: server holds "), std::string::npos) << out;
  EXPECT_NE(out.find("errors by status: none"), std::string::npos) << out;
  EXPECT_NE(out.find("result: OK"), std::string::npos) << out;
}

TEST(BridgeSimRunTest, BinaryFailsWhenNoServerAnswers) {
  const auto [status, out] = RunBinary("--addr 127.0.0.1:" + std::to_string(FreePort()) +
                                       " --ticks 3 --tick-ms 0 --quiet");
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("UNAVAILABLE"), std::string::npos) << out;
  EXPECT_NE(out.find("verification skipped: the handshake never succeeded"), std::string::npos)
      << out;

  const auto [helpStatus, help] = RunBinary("--help");
  EXPECT_EQ(helpStatus, 0);
  for (const char* flag : {"--clients", "--duration", "--ticks", "--seed", "--addr", "--speed",
                           "--tick-ms", "--world-per-client"}) {
    EXPECT_NE(help.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(RunBinary("--ticks many").first, 2);
}

}  // namespace
}  // namespace fernmarch::bridge_sim
