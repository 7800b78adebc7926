// Black-box tests of the bounds on what outside input can make the server
// hold: the real binary, under an address-space ceiling where the build
// allows one (sanitizer builds reserve far more address space than they
// use), and a check of its resident memory.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <string>

#include "fernmarch.grpc.pb.h"
#include "testing/server_process.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using testing::FreePort;
using testing::ServerProcess;
using testing::TestBridge;

constexpr char kBanner[] = "listening on ";

// Resident memory of process `pid` in KiB, from /proc; -1 when unreadable.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// A species that would double a hundredfold on every heartbeat: it matures
// at once, carries for no time and bears litters of 100.
v1::SpeciesConfig Rabbit(int capacity) {
  v1::SpeciesConfig species = TestBridge::MakeSpecies("testmod:rabbit", "game:rabbit");
  species.mutable_population()->set_base_carrying_capacity(capacity);
  v1::LifecycleConfig* lifecycle = species.mutable_lifecycle();
  lifecycle->set_maturity_days(0);
  lifecycle->set_gestation_days(0);
  lifecycle->set_litter_size_min(100);
  lifecycle->set_litter_size_max(100);
  return species;
}

TEST(BoundsProcessTest, BreedingStopsAtCapacityAndAtTheCreatureLimit) {
  struct Case {
    const char* name;
    int capacity;
    int64_t maxCount;
  };
  const Case kCases[] = {
      {"no usable capacity: no breeding", 0, 2},
      {"a capacity near 2^31: the creature limit holds", INT_MAX, 20000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int port = FreePort();
    ServerProcess process({"--port", std::to_string(port), "--no-web", "--max-creatures", "20000"});
    ASSERT_TRUE(process.WaitForLine(kBanner)) << process.Output();
#ifndef __SANITIZE_ADDRESS__
    // The test fails, not the machine, if the bound breaks.
    const rlimit ceiling{4L << 30, 4L << 30};
    ASSERT_EQ(prlimit(process.Pid(), RLIMIT_AS, &ceiling, nullptr), 0);
#endif
    auto stub = v1::FernmarchService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    auto call = [&](auto method, const auto& request, auto* response) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      return ((*stub).*method)(&context, request, response);
    };
    using Stub = v1::FernmarchService::Stub;

    v1::HandshakeResponse hello;
    ASSERT_TRUE(
        call(&Stub::Handshake, TestBridge::MakeHandshake("world-1", {Rabbit(c.capacity)}), &hello)
            .ok());
    v1::ExportRegionDataResponse exported;
    ASSERT_TRUE(call(&Stub::ExportRegionData, TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60),
                     &exported)
                    .ok());
    for (const char* uuid : {"r1", "r2"}) {
      const std::string data = std::string(R"({"uuid":")") + uuid +
                               R"(","species_id":"testmod:rabbit","vs_entity_code":"game:rabbit",)"
                               R"("x":10,"y":64,"z":-4})";
      v1::EntityEventResponse ack;
      ASSERT_TRUE(call(&Stub::EntityEvent,
                       TestBridge::MakeEntityEvent(uuid, "spawn-test", "", 900, data), &ack)
                      .ok());
    }

    int64_t count = 0;
    for (int beat = 0; beat < 5; ++beat) {
      v1::HeartbeatResponse response;
      ASSERT_TRUE(call(&Stub::Heartbeat, TestBridge::MakeHeartbeat(1000 + beat), &response).ok())
          << process.Output();
      count = response.entity_count();
      ASSERT_LE(count, c.maxCount) << "heartbeat " << beat;
      const long rss = ResidentKiB(process.Pid());
      ASSERT_GT(rss, 0);
      EXPECT_LT(rss, 1L << 20) << "more than 1 GiB resident after heartbeat " << beat;
    }
    EXPECT_EQ(count, c.maxCount);
    // Other calls are still served.
    v1::QueryPopulationResponse population;
    EXPECT_TRUE(call(&Stub::QueryPopulation, v1::QueryPopulationRequest(), &population).ok());
    if (c.maxCount == 20000) {
      EXPECT_TRUE(process.WaitForLine("Simulation: creature limit of 20000 reached"));
    }
  }
}

}  // namespace
}  // namespace fernmarch
