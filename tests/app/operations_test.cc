// Black-box tests of what an operator relies on: the gRPC health service
// across a start and a stop, and the health schema listed by reflection.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "testing/http_client.h"
#include "testing/server_process.h"
#include "testing/test_bridge.h"

namespace fernmarch {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testing::FreePort;
using testing::HttpFetch;
using testing::HttpReply;
using testing::ServerProcess;
using testing::TestBridge;

// Serves as the sign that startup is done. It includes the version, so a version change must be
// made here too, and it stops before the address, so tests on different ports can share it.
constexpr char kBanner[] = "Fernmarch ecosystem server v0.1.0-pre.3 listening on ";

// A channel that retries a refused connection within 50 ms, for clients
// that start before the server listens.
std::shared_ptr<grpc::Channel> Channel(int port) {
  grpc::ChannelArguments args;
  // With gRPC's default backoff, which begins at about one second, a client refused once could
  // sleep through the whole NOT_SERVING phase that the health test tries to observe.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

TEST(OperationsTest, HealthIsNotServingThenServingThenNotServingAcrossStartAndStop) {
  const int port = FreePort();
  ServerProcess process({"--port", std::to_string(port), "--no-web"});
  // The client starts polling without waiting for the banner, as the early answers are part of
  // what is tested.
  auto stub = Health::NewStub(Channel(port));

  // From the moment the process starts: no answer (still starting) or
  // NOT_SERVING, until SERVING; never anything else.
  std::vector<HealthCheckResponse::ServingStatus> seen;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop ends at the first SERVING, so only the last element of seen can hold that value.
  while (seen.empty() || seen.back() != HealthCheckResponse::SERVING) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << process.Output();
    grpc::ClientContext context;
    // A ClientContext serves one call, so each try makes its own. The short deadline keeps a call
    // that gets no answer from outlasting the give-up check above.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    HealthCheckResponse response;
    // An empty service name asks about the server as a whole; the watch further down asks about
    // one named service.
    if (stub->Check(&context, HealthCheckRequest(), &response).ok()) {
      seen.push_back(response.status());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Skips the final SERVING: for NOT_SERVING, NOT_SERVING, SERVING it checks indexes 0 and 1. If
  // the first answer is already SERVING, nothing is checked, because a fast start is allowed.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i], HealthCheckResponse::NOT_SERVING) << i;
  }
  ASSERT_TRUE(process.WaitForLine(kBanner)) << process.Output();

  grpc::ClientContext watchContext;
  HealthCheckRequest bridge;
  bridge.set_service("fernmarch.v1.FernmarchService");
  auto watch = stub->Watch(&watchContext, bridge);
  HealthCheckResponse response;
  // Watch sends the current status first and then each change. Reading it before the signal proves
  // the watch is open, so the next message must be the change caused by the stop.
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  // The stop: NOT_SERVING reaches the open watch, then the watch ends and
  // the graceful stop is not held by it.
  process.Signal(SIGTERM);
  ASSERT_TRUE(watch->Read(&response)) << process.Output();
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  // A false Read means the stream has ended, with no further status after NOT_SERVING.
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_EQ(process.Wait(), 0) << process.Output();
}

TEST(OperationsTest, ReflectionDescribesTheHealthService) {
  const int port = FreePort();
  ServerProcess process({"--port", std::to_string(port), "--no-web"});
  ASSERT_TRUE(process.WaitForLine(kBanner)) << process.Output();
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(Channel(port));
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_file_containing_symbol("grpc.health.v1.Health");
  ASSERT_TRUE(stream->Write(request));
  grpc::reflection::v1::ServerReflectionResponse answer;
  ASSERT_TRUE(stream->Read(&answer));
  // One descriptor is enough because health.proto imports nothing; a file with imports could bring
  // its dependencies along.
  ASSERT_EQ(answer.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  // The reply carries the descriptor as serialized bytes, which must be parsed before its name and
  // services can be read.
  ASSERT_TRUE(file.ParseFromString(answer.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "grpc/health/v1/health.proto");
  ASSERT_EQ(file.service_size(), 1);
  // The two methods are Check and Watch, both called by the health test above.
  EXPECT_EQ(file.service(0).method_size(), 2);
  // Tells the server that no more requests follow, so it can end the stream; Finish waits for that
  // end.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// The figures of the "Status: " lines logged so far.
struct StatusTotals {
  int lines = 0;
  long ticks = 0, syncs = 0;
  // Text of the newest status line from "Status: " on, without any log prefix; empty while there
  // is none.
  std::string last;
};
// Reads the whole output again on each call and sums from zero, so polling it repeatedly never
// counts a line twice.
StatusTotals ReadStatusLines(const ServerProcess& process) {
  StatusTotals totals;
  for (const std::string& line : process.Lines()) {
    const size_t at = line.find("Status: ");
    if (at == std::string::npos) continue;
    long ticks = 0, syncs = 0;
    const size_t last = line.find("; last 1s: ");
    // Both numbers must be read: "; last 1s: 3 ticks, 1 syncs" adds 3 and 1. The literal 1s fits
    // the one-second interval the server is started with. A line in another form fails the test
    // and is left out of the totals.
    if (last == std::string::npos ||
        std::sscanf(line.c_str() + last, "; last 1s: %ld ticks, %ld syncs", &ticks, &syncs) != 2) {
      ADD_FAILURE() << "unreadable status line: " << line;
      continue;
    }
    ++totals.lines;
    totals.ticks += ticks;
    totals.syncs += syncs;
    totals.last = line.substr(at);
  }
  return totals;
}

TEST(OperationsTest, StatusLineCountsWhatTheBridgeDrove) {
  const int port = FreePort();
  ServerProcess process({"--port", std::to_string(port), "--no-web", "--summary-interval", "1"});
  ASSERT_TRUE(process.WaitForLine(kBanner)) << process.Output();
  auto stub = v1::FernmarchService::NewStub(Channel(port));
  // One call of `method` with a fresh context.
  auto call = [&](auto method, const auto& request, auto* response) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // The method is a pointer to a Stub member, and unique_ptr has no ->* operator, so the stub is
    // dereferenced first.
    return ((*stub).*method)(&context, request, response);
  };
  using Stub = v1::FernmarchService::Stub;

  // An idle server logs no status line.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(ReadStatusLines(process).lines, 0) << process.Output();

  v1::HandshakeResponse handshake;
  ASSERT_TRUE(
      call(&Stub::Handshake, TestBridge::MakeHandshake("world-1", "hare"), &handshake).ok());
  v1::ExportRegionDataResponse exported;
  ASSERT_TRUE(call(&Stub::ExportRegionData, TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60),
                   &exported)
                  .ok());
  // Loads 16 by 16 chunks, 256 calls, matching the square that the patch query below covers.
  for (int32_t x = 0; x < 16; ++x) {
    for (int32_t z = 0; z < 16; ++z) {
      v1::ChunkLoadedResponse loaded;
      ASSERT_TRUE(call(&Stub::ChunkLoaded, TestBridge::MakeChunkLoad(x, z, false), &loaded).ok());
    }
  }
  constexpr int kTicks = 3;
  for (int i = 0; i < kTicks; ++i) {
    v1::HeartbeatResponse heartbeat;
    // Passes 1000, 1010 and 1020; the sync below uses the last of these as its world time.
    ASSERT_TRUE(call(&Stub::Heartbeat, TestBridge::MakeHeartbeat(1000 + 10 * i), &heartbeat).ok());
  }
  v1::SyncEntitiesRequest sync;
  sync.set_world_time(1020);
  v1::SyncEntitiesResponse synced;
  ASSERT_TRUE(call(&Stub::SyncEntities, sync, &synced).ok());
  v1::QueryPatchesRequest query;
  query.set_min_x(0);
  query.set_min_z(0);
  // Bounds are in blocks: 16 chunks of 32 give 0 to 511 on each axis.
  query.set_max_x(16 * 32 - 1);
  query.set_max_z(16 * 32 - 1);
  v1::QueryPatchesResponse patches;
  ASSERT_TRUE(call(&Stub::QueryPatches, query, &patches).ok());
  // Both counts must be above zero, or the status text would be compared with an empty world.
  ASSERT_GT(patches.patches_size(), 0);
  ASSERT_GT(synced.spawn_entities_size(), 0);

  // The lines of the intervals the calls fell in add up to what was driven,
  // and the latest tells the world as it now stands.
  const std::string world = std::to_string(synced.spawn_entities_size()) + " entities, " +
                            std::to_string(patches.patches_size()) + " patches; ";
  StatusTotals totals;
  // A summary appears only when its interval ends, and the calls may fall in several intervals, so
  // this polls for about five seconds. Ticks are not part of the exit condition because the
  // heartbeats finished before the sync was sent. On a timeout the expectations below report what
  // is missing.
  for (int i = 0; i < 100; ++i) {
    totals = ReadStatusLines(process);
    if (totals.syncs == 1 && totals.last.find(world) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(totals.ticks, kTicks) << process.Output();
  EXPECT_EQ(totals.syncs, 1) << process.Output();
  EXPECT_NE(totals.last.find(world), std::string::npos) << totals.last;
  EXPECT_NE(totals.last.find(", slowest call "), std::string::npos) << totals.last;
  EXPECT_NE(totals.last.find(" ms"), std::string::npos) << totals.last;
}

// A server with the dashboard on, started with `extra` flags.
struct DashboardServer {
  // The process arguments are built from port and webPort, so both must be initialized first.
  // Initialization follows the order in which the members are declared, not the order of this
  // list.
  explicit DashboardServer(std::vector<std::string> extra)
      : port(FreePort()), webPort(FreePort()), process([&] {
          std::vector<std::string> args = {"--port", std::to_string(port), "--web-port",
                                           std::to_string(webPort)};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        }()) {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(process.WaitForLine(kBanner)) << process.Output();
    EXPECT_TRUE(process.WaitForLine("Web UI available at")) << process.Output();
  }
  HttpReply Fetch(const std::string& target, const std::vector<std::string>& headers = {}) {
    HttpReply reply;
    // Status 0 stands for no reply and is retried up to 50 times; any HTTP status, 401 included,
    // ends the loop. If every try fails, the caller gets status 0.
    for (int i = 0; i < 50 && reply.status == 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      reply = HttpFetch(webPort, "GET", target, headers);
    }
    return reply;
  }
  int port;
  int webPort;
  // Must stay declared after the two ports, whose values its initializer reads.
  ServerProcess process;
};

// The value of the sample written exactly as `name` ("name{labels}"), or -1.
double SampleValue(const std::string& text, const std::string& name) {
  // The newline and the space make the match cover the whole name: "fernmarch_species" matches
  // neither its "# TYPE" line nor a longer name. The sample must therefore follow some earlier
  // line.
  const size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space: in "\na 3" the name has length 1, so the number
  // starts 3 characters in.
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

TEST(OperationsTest, MetricsNeedTheLoginWhenAPasswordIsSetUnlessOpen) {
  {
    DashboardServer server({"--auth", "s3cret"});
    EXPECT_EQ(server.Fetch("/metrics").status, 401);
    // Sent once without retries, since the Fetch above has already had an answer from the web
    // port.
    const HttpReply login =
        HttpFetch(server.webPort, "POST", "/api/auth/login", {"Content-Type: application/json"},
                  R"({"password":"s3cret"})");
    const std::string token = testing::SetCookieValue(login, "fernmarch_token");
    // Stops here on a failed login, as the cookie request below would mean nothing with an empty
    // token.
    ASSERT_FALSE(token.empty()) << login.status << " " << login.body;
    const HttpReply metrics = server.Fetch("/metrics", {"Cookie: fernmarch_token=" + token});
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("# TYPE grpc_server_handled_total counter"), std::string::npos);
  }
  {
    DashboardServer server({"--auth", "s3cret", "--metrics-open"});
    EXPECT_EQ(server.Fetch("/metrics").status, 200);
    EXPECT_EQ(server.Fetch("/api/status").status, 401);  // the rest stays closed
  }
}

TEST(OperationsTest, MetricsTextParsesAndItsCountersMoveWithCalls) {
  DashboardServer server({"--test-species"});
  const HttpReply before = server.Fetch("/metrics");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // SampleValue compares text, so the label order and quoting must be exactly what the server
  // writes.
  const std::string heartbeats =
      "grpc_server_handled_total{grpc_service=\"fernmarch.v1.FernmarchService\","
      "grpc_method=\"Heartbeat\",grpc_code=\"OK\"}";
  // Expects 0 and not -1, so the series must be present before the first Heartbeat call.
  EXPECT_EQ(SampleValue(before.body, heartbeats), 0) << before.body;
  // The two species are the built-in prey and predator that --test-species registers.
  EXPECT_EQ(SampleValue(before.body, "fernmarch_species"), 2) << before.body;
  EXPECT_EQ(SampleValue(before.body, "fernmarch_live_feed_connections"), 0) << before.body;

  auto stub = v1::FernmarchService::NewStub(Channel(server.port));
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext context;
    v1::HeartbeatResponse response;
    ASSERT_TRUE(stub->Heartbeat(&context, TestBridge::MakeHeartbeat(100 + i), &response).ok());
  }
  HttpReply after;
  // The server may count a call slightly after the client has its reply, so the scrape is repeated
  // until it shows 3 or the tries run out.
  for (int i = 0; i < 100; ++i) {
    after = server.Fetch("/metrics");
    if (SampleValue(after.body, heartbeats) == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(SampleValue(after.body, heartbeats), 3) << after.body;
  // At least 1 MiB (1048576) is expected, which helps catch a figure given in kilobytes or pages
  // instead of bytes.
  EXPECT_GT(SampleValue(after.body, "process_resident_memory_bytes"), 1 << 20);

  // The format check needs an external tool. Skipping returns from the test here, after the checks
  // above have already run.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (tools/install-deps.sh --test)";
  }
  // A writable array, because mkstemp replaces the X characters with the name it picked, and the
  // command below uses that name.
  char path[] = "/tmp/fernmarch-scrape-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, after.body.data(), after.body.size()),
            static_cast<ssize_t>(after.body.size()));
  ::close(fd);
  // The result is kept until the temporary file is removed; zero means promtool accepted the text.
  const int status = std::system((std::string("promtool check metrics < ") + path).c_str());
  ::unlink(path);
  EXPECT_EQ(status, 0) << after.body;
}

}  // namespace
}  // namespace fernmarch
