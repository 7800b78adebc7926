// Black-box tests of the bounds on what outside input can make the server
// hold: the real binary, under an address-space ceiling where the build
// allows one (sanitizer builds reserve far more address space than they
// use), and a check of its resident memory.

#include <gmock/gmock.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "testing/http_client.h"
#include "testing/server_process.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using testing::FreePort;
using testing::ServerProcess;
using testing::TestBridge;

constexpr char kBanner[] = "listening on ";

// Resident memory of process `pid` in KiB; -1 when unreadable.
long ResidentKiB(pid_t pid) { return testing::ProcStatusValue(pid, "VmRSS:"); }

// The real binary on a free port, under a 4 GiB address-space ceiling where
// the build allows one (sanitizer builds reserve far more address space than
// they use): the test fails, not the machine, if a bound breaks. `Call`
// makes a unary call on one channel, with a generous deadline.
class CeiledServer {
 public:
  explicit CeiledServer(std::vector<std::string> flags)
      : port_(FreePort()),
        process_(WithPort(port_, std::move(flags))),
        stub_(v1::FernmarchService::NewStub(
            grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()))) {}

  // Waits until the server listens, then sets the ceiling.
  ::testing::AssertionResult Start() {
    if (!process_.WaitForLine(kBanner)) {
      return ::testing::AssertionFailure() << "no banner:\n" << process_.Output();
    }
#ifndef __SANITIZE_ADDRESS__
    const rlimit ceiling{4L << 30, 4L << 30};
    if (prlimit(process_.Pid(), RLIMIT_AS, &ceiling, nullptr) != 0) {
      return ::testing::AssertionFailure() << "prlimit failed";
    }
#endif
    return ::testing::AssertionSuccess();
  }

  template <typename Method, typename Request, typename Response>
  grpc::Status Call(Method method, const Request& request, Response* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return ((*stub_).*method)(&context, request, response);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  ServerProcess& process() { return process_; }
  v1::FernmarchService::Stub& stub() { return *stub_; }

 private:
  static std::vector<std::string> WithPort(int port, std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"--port", std::to_string(port)});
    return flags;
  }

  const int port_;
  ServerProcess process_;
  std::unique_ptr<v1::FernmarchService::Stub> stub_;
};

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
    CeiledServer server({"--no-web", "--max-creatures", "20000"});
    ASSERT_TRUE(server.Start());
    ServerProcess& process = server.process();
    using Stub = v1::FernmarchService::Stub;

    v1::HandshakeResponse hello;
    ASSERT_TRUE(server
                    .Call(&Stub::Handshake,
                          TestBridge::MakeHandshake("world-1", {Rabbit(c.capacity)}), &hello)
                    .ok());
    v1::ExportRegionDataResponse exported;
    ASSERT_TRUE(server
                    .Call(&Stub::ExportRegionData,
                          TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60), &exported)
                    .ok());
    for (const char* uuid : {"r1", "r2"}) {
      const std::string data = std::string(R"({"uuid":")") + uuid +
                               R"(","species_id":"testmod:rabbit","vs_entity_code":"game:rabbit",)"
                               R"("x":10,"y":64,"z":-4})";
      v1::EntityEventResponse ack;
      ASSERT_TRUE(server
                      .Call(&Stub::EntityEvent,
                            TestBridge::MakeEntityEvent(uuid, "spawn-test", "", 900, data), &ack)
                      .ok());
    }

    int64_t count = 0;
    for (int beat = 0; beat < 5; ++beat) {
      v1::HeartbeatResponse response;
      ASSERT_TRUE(
          server.Call(&Stub::Heartbeat, TestBridge::MakeHeartbeat(1000 + beat), &response).ok())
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
    EXPECT_TRUE(
        server.Call(&Stub::QueryPopulation, v1::QueryPopulationRequest(), &population).ok());
    if (c.maxCount == 20000) {
      EXPECT_TRUE(process.WaitForLine("Simulation: creature limit of 20000 reached"));
    }
  }
}

// The path of every float or double field of `message`, nested messages and
// repeated and map fields included, that holds NaN or an infinity.
std::vector<std::string> NonFiniteFields(const google::protobuf::Message& message,
                                         const std::string& prefix = "") {
  using google::protobuf::FieldDescriptor;
  std::vector<std::string> found;
  const google::protobuf::Reflection* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    const int count = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < count; ++i) {
      const std::string path =
          prefix + field->name() + (field->is_repeated() ? "[" + std::to_string(i) + "]" : "");
      const bool repeated = field->is_repeated();
      switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_DOUBLE: {
          const double v = repeated ? reflection->GetRepeatedDouble(message, field, i)
                                    : reflection->GetDouble(message, field);
          if (!std::isfinite(v)) found.push_back(path + " = " + std::to_string(v));
          break;
        }
        case FieldDescriptor::CPPTYPE_FLOAT: {
          const float v = repeated ? reflection->GetRepeatedFloat(message, field, i)
                                   : reflection->GetFloat(message, field);
          if (!std::isfinite(v)) found.push_back(path + " = " + std::to_string(v));
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          const google::protobuf::Message& inner =
              repeated ? reflection->GetRepeatedMessage(message, field, i)
                       : reflection->GetMessage(message, field);
          for (std::string& f : NonFiniteFields(inner, path + ".")) found.push_back(std::move(f));
          break;
        }
        default:
          break;
      }
    }
  }
  return found;
}

// Species settings the simulation cannot use, sent in one handshake beside a
// sound species: each is refused with a line naming it and the field, the
// rest of the handshake goes on, and no creature the server hands out, by
// sync, chunk load or query, carries a non-finite number. (A maturity of
// +Inf once gave spawned creatures a birth time of -Infinity.)
TEST(BoundsProcessTest, UnusableSpeciesSettingsAreRefusedAndNoCreatureCarriesThem) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* id;
    const char* refusal;
    std::function<void(v1::SpeciesConfig&)> edit;
  };
  const Case kCases[] = {
      {"testmod:aurochs", "lifecycle.maturity_days is +Inf (must be finite, 0 to 1e+06)",
       [&](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_maturity_days(kInf); }},
      {"testmod:elk", "lifecycle.lifespan_days is -Inf (must be finite, 0 to 1e+06)",
       [&](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_lifespan_days(-kInf); }},
      {"testmod:boar", "lifecycle.gestation_days is 2e+06 (must be finite, 0 to 1e+06)",
       [&](v1::SpeciesConfig& c) { c.mutable_lifecycle()->set_gestation_days(2e6f); }},
      {"testmod:lynx", "population.growth_rate is NaN (must be finite)",
       [&](v1::SpeciesConfig& c) { c.mutable_population()->set_growth_rate(kNaN); }},
      {"testmod:bear", "population.base_carrying_capacity is -50 (must be finite, at least 0)",
       [&](v1::SpeciesConfig& c) { c.mutable_population()->set_base_carrying_capacity(-50); }},
      {"testmod:fox", "home.establishment_days is NaN (must be finite, 0 to 1e+06)",
       [&](v1::SpeciesConfig& c) { c.mutable_home()->set_establishment_days(kNaN); }},
  };
  std::vector<v1::SpeciesConfig> species;
  for (const Case& c : kCases) {
    v1::SpeciesConfig config =
        TestBridge::MakeSpecies(c.id, std::string("game:") + std::string(c.id).substr(8));
    config.mutable_lifecycle()->set_maturity_days(5);
    config.mutable_lifecycle()->set_lifespan_days(40);
    c.edit(config);
    species.push_back(std::move(config));
  }
  // The sound species comes last: the refusals before it stop nothing.
  v1::SpeciesConfig hare = TestBridge::MakeSpecies("testmod:hare", "game:hare");
  hare.mutable_lifecycle()->set_maturity_days(5);
  hare.mutable_lifecycle()->set_lifespan_days(40);
  species.push_back(hare);

  CeiledServer server({"--no-web"});
  ASSERT_TRUE(server.Start());
  ServerProcess& process = server.process();
  using Stub = v1::FernmarchService::Stub;

  v1::HandshakeResponse hello;
  ASSERT_TRUE(
      server.Call(&Stub::Handshake, TestBridge::MakeHandshake("world-1", species), &hello).ok());
  EXPECT_TRUE(hello.success());
  ASSERT_TRUE(process.WaitForLine("Simulation: registered species testmod:hare"))
      << process.Output();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(process.WaitForLine(std::string("Warning: Handshake: refused species \"") + c.id +
                                    "\": " + c.refusal));
    EXPECT_EQ(process.Output().find(std::string("registered species ") + c.id + " "),
              std::string::npos);
  }

  // A world where the hare spawns; a creature of a refused species reported
  // by the game is kept as reported and never aged.
  v1::ExportRegionDataResponse exported;
  ASSERT_TRUE(server
                  .Call(&Stub::ExportRegionData,
                        TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60), &exported)
                  .ok());
  v1::EntityEventResponse ack;
  ASSERT_TRUE(
      server
          .Call(&Stub::EntityEvent,
                TestBridge::MakeEntityEvent(
                    "w1", "spawn-test", "", 900,
                    R"({"uuid":"w1","species_id":"testmod:elk","vs_entity_code":"game:elk",)"
                    R"("x":10,"y":64,"z":-4})"),
                &ack)
          .ok());
  for (int32_t x = 0; x < 8; ++x) {
    for (int32_t z = 0; z < 8; ++z) {
      v1::ChunkLoadedResponse loaded;
      ASSERT_TRUE(
          server.Call(&Stub::ChunkLoaded, TestBridge::MakeChunkLoad(x, z, false), &loaded).ok());
      EXPECT_THAT(NonFiniteFields(loaded), ::testing::IsEmpty());
    }
  }
  // Heartbeats and syncs until the patches are filled (a sync hands out a
  // few spawns per patch at a time).
  size_t spawned = 0;
  for (int beat = 0; beat < 40; ++beat) {
    v1::HeartbeatResponse heartbeat;
    ASSERT_TRUE(
        server.Call(&Stub::Heartbeat, TestBridge::MakeHeartbeat(1000 + 10 * beat), &heartbeat)
            .ok());
    v1::SyncEntitiesRequest sync;
    sync.set_world_time(1000 + 10 * beat);
    v1::SyncEntitiesResponse synced;
    ASSERT_TRUE(server.Call(&Stub::SyncEntities, sync, &synced).ok()) << process.Output();
    EXPECT_THAT(NonFiniteFields(synced), ::testing::IsEmpty());
    for (const v1::EcoEntityData& entity : synced.spawn_entities()) {
      EXPECT_EQ(entity.species_id(), "testmod:hare");
    }
    spawned += synced.spawn_entities_size();
    if (spawned > 0 && synced.spawn_entities_size() == 0) break;
  }
  EXPECT_GT(spawned, 0u) << "the sound species never spawned";

  v1::QueryEntitiesResponse everything;
  ASSERT_TRUE(server.Call(&Stub::QueryEntities, v1::QueryEntitiesRequest(), &everything).ok());
  EXPECT_GT(everything.entities_size(), 1);
  EXPECT_THAT(NonFiniteFields(everything), ::testing::IsEmpty());
  v1::ChunkLoadedResponse reload;
  ASSERT_TRUE(
      server.Call(&Stub::ChunkLoaded, TestBridge::MakeChunkLoad(0, -1, false), &reload).ok());
  EXPECT_THAT(NonFiniteFields(reload), ::testing::IsEmpty());
  v1::QueryPopulationResponse population;
  ASSERT_TRUE(server.Call(&Stub::QueryPopulation, v1::QueryPopulationRequest(), &population).ok());
  EXPECT_THAT(NonFiniteFields(population), ::testing::IsEmpty());
  EXPECT_TRUE(population.populations().contains("testmod:hare"));
  for (const Case& c : kCases) EXPECT_FALSE(population.populations().contains(c.id)) << c.id;
  const long rss = ResidentKiB(process.Pid());
  ASSERT_GT(rss, 0);
  EXPECT_LT(rss, 1L << 20) << "more than 1 GiB resident";
}

// 50,000 registered species, of which one can live in the region's climate:
// each patch takes space for that one only, and a world-wide QueryPatches
// answer fits a default client's 4 MiB whole.
TEST(BoundsProcessTest, ManyRegisteredSpeciesTakeNoSpaceWhereTheyCannotLive) {
  constexpr int kSpecies = 50000;
  constexpr int kPerHandshake = 5000;  // Each request well below 4 MiB.
  CeiledServer server({"--no-web"});
  ASSERT_TRUE(server.Start());
  ServerProcess& process = server.process();
  using Stub = v1::FernmarchService::Stub;

  // Every species but the first wants a polar climate.
  for (int first = 0; first < kSpecies; first += kPerHandshake) {
    std::vector<v1::SpeciesConfig> species;
    for (int i = first; i < first + kPerHandshake; ++i) {
      v1::SpeciesConfig config =
          TestBridge::MakeSpecies("testmod:s" + std::to_string(i), "game:s" + std::to_string(i));
      if (i > 0) {
        config.mutable_climate_conditions()->set_min_temp(-60);
        config.mutable_climate_conditions()->set_max_temp(-50);
      }
      species.push_back(std::move(config));
    }
    v1::HandshakeResponse hello;
    ASSERT_TRUE(server
                    .Call(&Stub::Handshake,
                          TestBridge::MakeHandshake("world-1", std::move(species)), &hello)
                    .ok());
  }
  ASSERT_TRUE(process.WaitForLine("registered species testmod:s" + std::to_string(kSpecies - 1)));
  const long before = ResidentKiB(process.Pid());
  ASSERT_GT(before, 0);

  v1::ExportRegionDataResponse exported;
  ASSERT_TRUE(server
                  .Call(&Stub::ExportRegionData,
                        TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60), &exported)
                  .ok());
  for (int beat = 0; beat < 3; ++beat) {
    v1::HeartbeatResponse response;
    ASSERT_TRUE(
        server.Call(&Stub::Heartbeat, TestBridge::MakeHeartbeat(1000 + beat), &response).ok())
        << process.Output();
  }
  const long after = ResidentKiB(process.Pid());
  ASSERT_GT(after, 0);
  // Before, every patch held a slot per registered species in each map.
  EXPECT_LT(after - before, 32L << 10) << "KiB grown by one climate region and three ticks";

  // The whole world in one answer that a default client reads.
  v1::QueryPatchesRequest everywhere;
  everywhere.set_min_x(-1e9);
  everywhere.set_min_z(-1e9);
  everywhere.set_max_x(1e9);
  everywhere.set_max_z(1e9);
  v1::QueryPatchesResponse patches;
  ASSERT_TRUE(server.Call(&Stub::QueryPatches, everywhere, &patches).ok());
  ASSERT_GT(patches.patches_size(), 0);
  EXPECT_FALSE(patches.truncated());
  for (const v1::PatchInfo& patch : patches.patches()) {
    EXPECT_LE(patch.carrying_caps_size(), 1) << patch.id();
    EXPECT_LE(patch.populations_size(), 1) << patch.id();
  }
  // Other calls are still served.
  v1::QueryPopulationResponse population;
  EXPECT_TRUE(server.Call(&Stub::QueryPopulation, v1::QueryPopulationRequest(), &population).ok());
}

// The value of the metric sample `name` in a /metrics text, or -1.
double MetricValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

// Populations of about 2e9 with 32 chunks loaded, synced again and again
// without a heartbeat: each sync hands out at most what one call may, the
// rest of the deficit waits as a count (not as records), so memory and the
// pending spawns stay put, every sync answers, and other calls are served
// meanwhile.
TEST(BoundsProcessTest, HugePopulationsSyncedWithoutHeartbeatsStayBounded) {
  const int webPort = FreePort();
  CeiledServer server({"--web-port", std::to_string(webPort), "--metrics-open"});
  ASSERT_TRUE(server.Start());
  ServerProcess& process = server.process();
  ASSERT_TRUE(process.WaitForLine("Web UI available at")) << process.Output();
  auto channel = grpc::CreateChannel(server.Address(), grpc::InsecureChannelCredentials());
  auto stub = v1::FernmarchService::NewStub(channel);
  auto call = [](auto& client, auto method, const auto& request, auto* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return ((*client).*method)(&context, request, response);
  };
  using Stub = v1::FernmarchService::Stub;

  // Three species whose floor and capacity are near 2^31: the first step
  // seeds every patch with about 2e9 of each.
  std::vector<v1::SpeciesConfig> species;
  for (const char* name : {"vole", "shrew", "mole"}) {
    v1::SpeciesConfig config =
        TestBridge::MakeSpecies(std::string("testmod:") + name, std::string("game:") + name);
    config.mutable_population()->set_base_carrying_capacity(INT_MAX);
    config.mutable_population()->set_min_population(INT_MAX);
    config.mutable_population()->set_max_population(INT_MAX);
    species.push_back(config);
  }
  v1::HandshakeResponse hello;
  ASSERT_TRUE(
      call(stub, &Stub::Handshake, TestBridge::MakeHandshake("world-1", species), &hello).ok());
  v1::ExportRegionDataResponse exported;
  ASSERT_TRUE(call(stub, &Stub::ExportRegionData,
                   TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60), &exported)
                  .ok());
  for (double time : {1000.0, 1001.0}) {
    v1::HeartbeatResponse beat;
    ASSERT_TRUE(call(stub, &Stub::Heartbeat, TestBridge::MakeHeartbeat(time), &beat).ok());
  }
  v1::QueryPopulationRequest region;
  v1::QueryPopulationResponse populations;
  ASSERT_TRUE(call(stub, &Stub::QueryPopulation, region, &populations).ok());
  ASSERT_GE(populations.populations().at("testmod:vole"), 1e9) << populations.DebugString();
  for (int32_t x = 0; x < 8; ++x) {
    for (int32_t z = 0; z < 4; ++z) {
      v1::ChunkLoadedResponse loaded;
      ASSERT_TRUE(
          call(stub, &Stub::ChunkLoaded, TestBridge::MakeChunkLoad(x, z, true), &loaded).ok());
    }
  }

  // Other calls, on a connection of their own, all the while.
  std::atomic<bool> syncing{true};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::thread other([&] {
    auto otherStub = v1::FernmarchService::NewStub(
        grpc::CreateCustomChannel(server.Address(), grpc::InsecureChannelCredentials(), [] {
          grpc::ChannelArguments args;
          args.SetInt("testing.separate_connection", 1);
          return args;
        }()));
    while (syncing.load()) {
      v1::QueryPopulationResponse answer;
      v1::QueryEntitiesResponse entities;
      v1::QueryEntitiesRequest some;
      some.set_max_results(10);
      const bool ok = call(otherStub, &Stub::QueryPopulation, region, &answer).ok() &&
                      call(otherStub, &Stub::QueryEntities, some, &entities).ok();
      ++(ok ? served : failed);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The game reports back every creature it was given.
  v1::SyncEntitiesRequest sync;
  sync.set_world_time(1001);
  [[maybe_unused]] long firstRSS = -1;
  int handedOut = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    v1::SyncEntitiesResponse response;
    ASSERT_TRUE(call(stub, &Stub::SyncEntities, sync, &response).ok()) << "sync " << i;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    EXPECT_LE(response.spawn_entities_size(), 100) << "sync " << i;
    handedOut += response.spawn_entities_size();
    for (const v1::EcoEntityData& entity : response.spawn_entities()) {
      v1::VsEntityState* state = sync.add_entities();
      state->set_uuid(entity.uuid());
      state->set_x(entity.x());
      state->set_y(entity.y());
      state->set_z(entity.z());
      state->set_health(entity.health());
    }
    const long rss = ResidentKiB(process.Pid());
    ASSERT_GT(rss, 0);
    EXPECT_LT(rss, 1L << 20) << "more than 1 GiB resident after sync " << i;
    if (i == 0) firstRSS = rss;
#ifndef __SANITIZE_ADDRESS__
    // Sanitizer builds hold freed memory back for a while.
    EXPECT_LT(rss - firstRSS, 64L << 10) << "resident memory grew by 64 MiB by sync " << i;
#endif
  }
  // At least one round of the other calls, however slowly its thread came in.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (served.load() == 0 && failed.load() == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  syncing.store(false);
  other.join();

  // The whole deficit was pending after the first sync: within the 30 s a
  // pending spawn lives, the later syncs ordered nothing new.
  EXPECT_GT(handedOut, 0);
  EXPECT_LE(handedOut, 100);
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Generous: a sync of this world takes milliseconds.
  EXPECT_LT(slowest, std::chrono::seconds(5));
  const testing::HttpReply metrics = testing::HttpFetch(webPort, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const double pending = MetricValue(metrics.body, "fernmarch_pending_spawns");
  EXPECT_GE(pending, 0) << metrics.body;
  EXPECT_LE(pending, handedOut);
  EXPECT_FALSE(process.WaitForLine("stale pending spawn", std::chrono::milliseconds(0)));
}

// Threads of process `pid`, from /proc; -1 when unreadable.
long ThreadCount(pid_t pid) { return testing::ProcStatusValue(pid, "Threads:"); }

// A thousand events carrying 2 MB each, and more event streams than the limit
// allows, none of them read: the server keeps its memory and its threads,
// refuses the streams beyond the limit and answers every other call.
TEST(BoundsProcessTest, LongEventsAndManyStreamsStayBounded) {
  constexpr int kLimit = 100;
  CeiledServer server({"--no-web", "--max-event-streams", std::to_string(kLimit)});
  ASSERT_TRUE(server.Start());
  ServerProcess& process = server.process();
  auto opened = [&] {
    size_t n = 0;
    for (const std::string& line : process.Lines())
      n += line.find("EventStream opened") != std::string::npos;
    return n;
  };
  const long threadsBefore = ThreadCount(process.Pid());
  ASSERT_GT(threadsBefore, 0);

  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<v1::EcosystemEvent>> reader;
  };
  auto open = [&](const std::string& id) {
    auto stream = std::make_unique<Stream>();
    v1::EventStreamRequest request;
    request.set_server_id(id);
    stream->reader = server.stub().EventStream(&stream->context, request);
    return stream;
  };
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kLimit; ++i) streams.push_back(open("s" + std::to_string(i)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (opened() < kLimit && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(opened(), static_cast<size_t>(kLimit));
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<Stream> refused = open("late");
    const grpc::Status status = refused->reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  // No thread of its own per stream.
  EXPECT_LT(ThreadCount(process.Pid()), threadsBefore + 16)
      << "threads before the streams: " << threadsBefore;

  using Stub = v1::FernmarchService::Stub;
  const std::string huge(2 << 20, 'c');
  v1::EntityEventRequest damage = TestBridge::MakeEntityEvent("u-damage", "damage", huge, 10);
  v1::EntityEventRequest breed = TestBridge::MakeEntityEvent("u-breed", "breed", "", 10, huge);
  for (int i = 0; i < 1000; ++i) {
    v1::EntityEventResponse ack;
    ASSERT_TRUE(server.Call(&Stub::EntityEvent, i % 2 == 0 ? damage : breed, &ack).ok())
        << "event " << i;
    if (i % 100 == 99) {
      v1::HeartbeatResponse beat;
      ASSERT_TRUE(server.Call(&Stub::Heartbeat, TestBridge::MakeHeartbeat(100 + i), &beat).ok());
      const long rss = ResidentKiB(process.Pid());
      ASSERT_GT(rss, 0);
      ASSERT_LT(rss, 1L << 20) << "more than 1 GiB resident after " << i + 1 << " events";
    }
  }
  EXPECT_LT(ThreadCount(process.Pid()), threadsBefore + 16);
  EXPECT_TRUE(process.WaitForLine("Warning: EntityEvent: dropped the data of a \"damage\" event"));
  EXPECT_TRUE(process.WaitForLine("Warning: EntityEvent: dropped the data of a \"breed\" event"));

  // A stream that was not read still hands out its oldest queued events.
  v1::EcosystemEvent event;
  ASSERT_TRUE(streams.front()->reader->Read(&event));
  EXPECT_EQ(event.event_type(), "damage");
  EXPECT_EQ(event.data_json(), "");
  v1::QueryPopulationResponse population;
  EXPECT_TRUE(server.Call(&Stub::QueryPopulation, v1::QueryPopulationRequest(), &population).ok());
  for (auto& stream : streams) stream->context.TryCancel();
  for (auto& stream : streams) (void)stream->reader->Finish();
}

}  // namespace
}  // namespace fernmarch
