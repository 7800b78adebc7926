// The server's metrics as a scrape sees them: a bridge driven through the
// real service and the metrics' interceptor, then the exposition text read
// back with a small parser and, where Debian's promtool is installed,
// checked by it.

#include "app/server_metrics.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/test_bridge.h"

namespace fernmarch::app {
namespace {

using testing::TestBridge;
namespace v1 = ::fernmarch::v1;

// A fragment of a label list, without braces, to be pasted in front of the other labels.
constexpr char kBridge[] = "grpc_service=\"fernmarch.v1.FernmarchService\"";

// Sample text ("name{labels}", as written) -> value; comments skipped.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Cuts at the last space, because label values may contain spaces themselves:
    // "fernmarch_ticks_total 2" becomes the key "fernmarch_ticks_total" with the value 2. This
    // relies on the samples having no timestamp after the value.
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// Builds a key for the map from Samples. Keys are compared as plain text, so the label order here
// must be the one the exposition writes: service, method, code.
std::string Handled(const std::string& method, const std::string& code) {
  return "grpc_server_handled_total{" + std::string(kBridge) + ",grpc_method=\"" + method +
         "\",grpc_code=\"" + code + "\"}";
}

// promtool's verdict on `text`: its exit status and output, or nullopt when
// promtool is not installed.
std::optional<std::pair<int, std::string>> Promtool(const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  // A writable array and not a pointer to a literal, because mkstemp replaces the X characters in
  // place with the name it has chosen.
  char path[] = "/tmp/fernmarch-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(path) << text;
  // Error output is merged into standard output because popen captures only the latter, and the
  // complaints are wanted in the failure message.
  const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pipe != nullptr ? ::pclose(pipe) : -1;
  ::unlink(path);
  // pclose returns a wait status, not an exit code, so it is decoded first. A pipe that could not
  // be opened, or a promtool ended by a signal, gives -1, which the caller's check for 0 rejects.
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
}

class ServerMetricsTest : public ::testing::Test {
 protected:
  // A world with the species "hare", one climate region of patches, its
  // chunks loaded, two heartbeats (the first stamps the new patches,
  // the second steps them) and a sync.
  void DriveWorld() {
    v1::HandshakeResponse handshake;
    ASSERT_TRUE(bridge_.Handshake(TestBridge::MakeHandshake("world-1", "hare"), &handshake).ok());
    v1::ExportRegionDataResponse exported;
    ASSERT_TRUE(
        bridge_.ExportRegionData(TestBridge::MakeRegionExport(0, 0, 140, 120, 100, 60), &exported)
            .ok());
    // Without patches the later checks on steps and spawns would have nothing to measure, so the
    // helper stops here.
    ASSERT_GT(bridge_.components().patchStore().Count(), 0);
    // Every chunk of the region loaded, so that its patches spawn.
    for (int32_t x = 0; x < 16; ++x) {
      // Covers x and z from 0 to 15, which is 256 chunks.
      for (int32_t z = 0; z < 16; ++z) {
        v1::ChunkLoadedResponse loaded;
        ASSERT_TRUE(bridge_.ChunkLoaded(TestBridge::MakeChunkLoad(x, z, false), &loaded).ok());
      }
    }
    for (double time : {1000.0, 1010.0}) {
      v1::HeartbeatResponse heartbeat;
      ASSERT_TRUE(bridge_.Heartbeat(TestBridge::MakeHeartbeat(time), &heartbeat).ok());
    }
    v1::SyncEntitiesRequest sync;
    sync.set_world_time(1010);
    v1::SyncEntitiesResponse synced;
    ASSERT_TRUE(bridge_.SyncEntities(sync, &synced).ok());
    // Kept so that the tests can compare the server's counters with what the client really
    // received.
    spawns_ = synced.spawn_entities_size();
    despawns_ = synced.despawn_uuids_size();
  }

  // Waits (up to 5 s) until the text's sample `name` reads `want`; the
  // server records a call just after its client has the answer.
  std::map<std::string, double> WaitForSample(const std::string& name, double want) {
    // Polls 500 times, 10 ms apart. If the value never arrives, the last samples are returned all
    // the same, and the caller's own comparison reports the difference.
    std::map<std::string, double> samples;
    for (int i = 0; i < 500; ++i) {
      samples = Samples(bridge_.metrics().Exposition());
      // count comes first because operator[] would insert a missing name as 0, and a series that
      // does not exist would then pass for one that reads 0.
      if (samples.count(name) && samples[name] == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return samples;
  }

  TestBridge bridge_;
  int spawns_ = 0;
  int despawns_ = 0;
};

TEST_F(ServerMetricsTest, CountersMoveWithTheCallsAndGaugesReadTheWorld) {
  const auto before = Samples(bridge_.metrics().Exposition());
  // at() throws for a missing key, so this also proves that the series is exported with 0 before
  // the first call. The lookups with [] further down could not tell the two apart.
  EXPECT_EQ(before.at(Handled("Handshake", "OK")), 0);
  EXPECT_EQ(before.at("fernmarch_ticks_total"), 0);

  DriveWorld();
  // The sync is the last call DriveWorld makes, so its count is the one to wait for before the
  // others are read.
  auto samples = WaitForSample(Handled("SyncEntities", "OK"), 1);

  EXPECT_EQ(samples[Handled("Handshake", "OK")], 1);
  EXPECT_EQ(samples[Handled("Heartbeat", "OK")], 2);
  EXPECT_EQ(
      samples["grpc_server_started_total{" + std::string(kBridge) + ",grpc_method=\"Heartbeat\"}"],
      2);
  EXPECT_EQ(samples["grpc_server_handling_seconds_count{" + std::string(kBridge) +
                    ",grpc_method=\"Heartbeat\"}"],
            2);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the total count.
  EXPECT_EQ(samples["grpc_server_handling_seconds_bucket{" + std::string(kBridge) +
                    ",grpc_method=\"Heartbeat\",le=\"+Inf\"}"],
            2);
  EXPECT_EQ(samples["fernmarch_ticks_total"], 2);
  // One step per patch in spite of two ticks: the heartbeat at 1000 only stamps the new patches,
  // and the one at 1010 steps them.
  EXPECT_EQ(samples["fernmarch_tick_patch_steps_total"], bridge_.components().patchStore().Count());
  EXPECT_EQ(samples["fernmarch_tick_duration_seconds_count"], 2);
  EXPECT_EQ(samples["fernmarch_sync_duration_seconds_count"], 1);
  EXPECT_EQ(samples["fernmarch_sync_spawns_total"], spawns_);
  EXPECT_EQ(samples["fernmarch_sync_despawns_total"], despawns_);
  // Keeps the spawn comparison above from being satisfied by 0 on both sides.
  EXPECT_GT(spawns_, 0);
  EXPECT_EQ(samples["fernmarch_entities"], bridge_.components().entityStore().Count());
  EXPECT_EQ(samples["fernmarch_patches"], bridge_.components().patchStore().Count());
  EXPECT_EQ(samples["fernmarch_species"], 1);
  // DriveWorld never reports a spawn as carried out, so all the ones sent are still pending.
  EXPECT_EQ(samples["fernmarch_pending_spawns"], spawns_);
  EXPECT_EQ(samples["fernmarch_event_streams"], 0);
  EXPECT_GT(samples["process_resident_memory_bytes"], 0);
}

TEST_F(ServerMetricsTest, FailedCallsCountByTheirStatusCode) {
  // An event stream whose deadline passes ends with DEADLINE_EXCEEDED.
  {
    grpc::ClientContext context;
    // The request itself does not end the stream, so the short deadline is what does.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    auto stream = bridge_.stub().EventStream(&context, v1::EventStreamRequest());
    v1::EcosystemEvent event;
    // Discards events until Read returns false, which it does once the deadline has ended the
    // stream; only then does Finish give the status.
    while (stream->Read(&event)) {
    }
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  auto samples = WaitForSample(Handled("EventStream", "DEADLINE_EXCEEDED"), 1);
  EXPECT_EQ(samples[Handled("EventStream", "DEADLINE_EXCEEDED")], 1);
  // The call is counted once, under its real code, and not as a success as well.
  EXPECT_EQ(samples[Handled("EventStream", "OK")], 0);

  // A method the server does not have counts as unknown, whatever its name.
  grpc::GenericStub generic(bridge_.channel());
  grpc::ClientContext context;
  grpc::Slice empty("");
  const grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer reply;
  grpc::Status status;
  bool done = false;
  std::mutex mu;
  std::condition_variable cv;
  generic.UnaryCall(&context, "/fernmarch.v1.FernmarchService/NoSuchMethod", grpc::StubOptions(),
                    &request, &reply, [&](grpc::Status s) {
                      // Runs on a gRPC thread, so the status and the flag are written under the
                      // mutex. Notifying with the lock still held keeps the test from waking and
                      // destroying the condition variable too early.
                      std::lock_guard lock(mu);
                      status = s;
                      done = true;
                      cv.notify_all();
                    });
  {
    std::unique_lock lock(mu);
    // The predicate covers an answer that comes before the wait begins: `done` is then already
    // true, and the missed notification does no harm.
    cv.wait(lock, [&] { return done; });
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  const std::string unknown =
      "grpc_server_handled_total{grpc_service=\"unknown\",grpc_method=\"unknown\","
      "grpc_code=\"UNIMPLEMENTED\"}";
  EXPECT_EQ(WaitForSample(unknown, 1)[unknown], 1);
  // The requested name must not reach the labels, or clients could create a new series with every
  // name they make up.
  EXPECT_EQ(bridge_.metrics().Exposition().find("NoSuchMethod"), std::string::npos);
}

TEST_F(ServerMetricsTest, FlushesArePerKindAndTheTextPassesPromtool) {
  // 30 ms lies between two bucket bounds: above 0.01 s and below 0.05 s. The cumulative bucket for
  // 0.05 therefore reads 1 and the one for 0.01 reads 0, as checked below.
  bridge_.metrics().ObserveFlush("entities", std::chrono::milliseconds(30), true);
  bridge_.metrics().ObserveFlush("patches", std::chrono::milliseconds(2), false);
  // Puts data into the call, tick and sync series too, so that promtool judges a text with more
  // than untouched series.
  DriveWorld();
  const std::string text = bridge_.metrics().Exposition();
  auto samples = Samples(text);
  EXPECT_EQ(samples["fernmarch_flush_duration_seconds_count{kind=\"entities\"}"], 1);
  EXPECT_EQ(samples["fernmarch_flush_duration_seconds_bucket{kind=\"entities\",le=\"0.05\"}"], 1);
  EXPECT_EQ(samples["fernmarch_flush_duration_seconds_bucket{kind=\"entities\",le=\"0.01\"}"], 0);
  EXPECT_EQ(samples["fernmarch_flush_failures_total{kind=\"patches\"}"], 1);
  EXPECT_EQ(samples["fernmarch_flush_failures_total{kind=\"entities\"}"], 0);

  const auto verdict = Promtool(text);
  // Skipping comes last and returns from the test, so the sample checks above have run even where
  // promtool is missing.
  if (!verdict) GTEST_SKIP() << "promtool is not installed (tools/install-deps.sh --test)";
  EXPECT_EQ(verdict->first, 0) << verdict->second << "\n" << text;
}

}  // namespace
}  // namespace fernmarch::app
