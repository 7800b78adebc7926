// Load on the event streams of the real server binary over loopback: many
// open EventStream readers (each on a connection of its own, as separate
// bridges would be), one producer of "tame" entity events at a fixed rate,
// and a heartbeat caller probing latency back to back. Each event carries its
// send time as world_time, so every reader measures its delivery latency.
//
// Prints, for the paced phase: events offered and deliveries expected and
// made, deliveries per second, delivery latency percentiles, and heartbeat
// latency percentiles with no stream open (idle) and under the load; then,
// for a saturating phase (producers back to back), deliveries per second.
// Also the server's thread count idle and with the streams open.
//
// Usage: event_stream_load_bench [readers] [events/s] [seconds] [server cpus]
//   defaults 200 1000 10 (any cpu); server cpus is a taskset list, e.g. 10-13.
//   FERNMARCH_SERVER=path runs another server binary (an older build, say).

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "testing/server_process.h"

extern char** environ;

namespace {

namespace v1 = fernmarch::v1;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point kEpoch = Clock::now();

// Microseconds since the bench started.
double NowUs() { return std::chrono::duration<double, std::micro>(Clock::now() - kEpoch).count(); }

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, int id) {
  grpc::ChannelArguments args;
  args.SetInt("bench.channel_id", id);  // distinct arguments: a connection of its own
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  channel->WaitForConnected(std::chrono::system_clock::now() + 5s);
  return channel;
}

struct Percentiles {
  size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles Summarise(std::vector<double> values) {
  Percentiles out;
  out.n = values.size();
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
  };
  out.p50 = at(0.5);
  out.p99 = at(0.99);
  out.max = values.back();
  return out;
}

// One open EventStream; records the latency of every event sent inside the
// measuring window. Its reactions run one at a time.
class Reader final : public grpc::ClientReadReactor<v1::EcosystemEvent> {
 public:
  Reader(v1::FernmarchService::Stub& stub, int index) {
    v1::EventStreamRequest request;
    request.set_server_id("bench-" + std::to_string(index));
    latencies_.reserve(1 << 16);
    stub.async()->EventStream(&context_, &request, this);
    StartRead(&event_);
    StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;
    const double now = NowUs();
    received_.fetch_add(1, std::memory_order_relaxed);
    const double sent = event_.world_time();
    if (sent >= windowStart_.load(std::memory_order_relaxed) &&
        sent < windowEnd_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mu_);
      latencies_.push_back((now - sent) / 1000.0);
    }
    StartRead(&event_);
  }

  void OnDone(const grpc::Status&) override {
    std::lock_guard lock(mu_);
    done_ = true;
    changed_.notify_all();
  }

  void SetWindow(double start, double end) {
    windowStart_ = start;
    windowEnd_ = end;
  }
  uint64_t Received() const { return received_.load(); }
  // The latencies recorded so far, in milliseconds; starts a new list.
  std::vector<double> TakeLatencies() {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    out.swap(latencies_);
    latencies_.reserve(1 << 16);
    return out;
  }

  void CancelAndWait() {
    context_.TryCancel();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_; });
  }

 private:
  grpc::ClientContext context_;
  v1::EcosystemEvent event_;
  std::atomic<uint64_t> received_{0};
  std::atomic<double> windowStart_{1e300};
  std::atomic<double> windowEnd_{1e300};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<double> latencies_;  // Guarded by mu_.
  bool done_ = false;              // Guarded by mu_.
};

// Calls Heartbeat back to back until `stop`; latencies in milliseconds.
std::vector<double> ProbeHeartbeats(v1::FernmarchService::Stub& stub, const std::atomic<bool>& stop,
                                    size_t limit) {
  std::vector<double> latencies;
  latencies.reserve(limit);
  v1::HeartbeatRequest request;
  request.set_world_time(100);
  v1::HeartbeatResponse response;
  while (!stop.load() && latencies.size() < limit) {
    grpc::ClientContext context;
    const auto start = Clock::now();
    if (!stub.Heartbeat(&context, request, &response).ok()) {
      std::fprintf(stderr, "heartbeat failed\n");
      std::exit(1);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return latencies;
}

// Sends "tame" events carrying their send time, `rate` a second (0: back to
// back), until `stop`. Returns how many were sent inside [windowStart, windowEnd).
uint64_t Produce(v1::FernmarchService::Stub& stub, double rate, const std::atomic<bool>& stop,
                 const std::atomic<double>& windowStart, const std::atomic<double>& windowEnd) {
  v1::EntityEventRequest request;
  request.set_uuid("0b6f3c1e-3f7a-4c55-9d8e-2a1b5c6d7e8f");
  request.set_event_type("tame");
  v1::EntityEventResponse response;
  uint64_t inWindow = 0;
  const auto interval =
      rate > 0
          ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate))
          : Clock::duration::zero();
  auto next = Clock::now();
  while (!stop.load()) {
    if (rate > 0) {
      std::this_thread::sleep_until(next);
      next += interval;
    }
    const double sent = NowUs();
    request.set_world_time(sent);
    grpc::ClientContext context;
    if (!stub.EntityEvent(&context, request, &response).ok()) {
      std::fprintf(stderr, "EntityEvent failed\n");
      std::exit(1);
    }
    if (sent >= windowStart.load() && sent < windowEnd.load()) ++inWindow;
  }
  return inWindow;
}

long Threads(pid_t pid) { return fernmarch::testing::ProcStatusValue(pid, "Threads:"); }

// CPU seconds (user and system) process `pid` has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which ends with the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server binary with its standard error thrown away, pinned to `cpus`
// with taskset when given.
pid_t StartServer(int port, const std::string& cpus) {
  std::vector<std::string> args;
  if (!cpus.empty()) args = {"taskset", "-c", cpus};
  const char* binary = std::getenv("FERNMARCH_SERVER");
  if (binary == nullptr) binary = fernmarch::testing::ServerBinary();
  args.insert(args.end(), {binary, "--port", std::to_string(port), "--no-web",
                           "--max-event-streams", "100000"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Phase {
  double serverCpu = 0;           // Server CPU seconds during the window.
  uint64_t sent = 0;              // Events sent inside the window.
  std::vector<double> latencies;  // One per delivery of such an event.
  double seconds = 0;
};

// Runs producers for `seconds` after a one-second warm-up, then waits a
// second for the last deliveries.
Phase RunPhase(pid_t server, const std::string& address,
               std::vector<std::unique_ptr<Reader>>& readers, double rate, int producers,
               double seconds, std::vector<double>* heartbeats,
               v1::FernmarchService::Stub* heartbeatStub) {
  std::atomic<bool> stop{false};
  std::atomic<double> windowStart{1e300}, windowEnd{1e300};
  std::vector<uint64_t> sent(producers, 0);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<v1::FernmarchService::Stub>> stubs;
  for (int p = 0; p < producers; ++p) {
    stubs.push_back(v1::FernmarchService::NewStub(NewChannel(address, 100000 + p)));
  }
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back(
        [&, p] { sent[p] = Produce(*stubs[p], rate / producers, stop, windowStart, windowEnd); });
  }
  std::this_thread::sleep_for(1s);
  const double start = NowUs();
  const double end = start + seconds * 1e6;
  for (auto& reader : readers) reader->SetWindow(start, end);
  windowStart = start;
  windowEnd = end;
  std::atomic<bool> probeStop{false};
  std::thread probe;
  if (heartbeats != nullptr) {
    probe = std::thread([&] { *heartbeats = ProbeHeartbeats(*heartbeatStub, probeStop, 1 << 22); });
  }
  const double cpuBefore = CpuSeconds(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpuUsed = CpuSeconds(server) - cpuBefore;
  probeStop = true;
  if (probe.joinable()) probe.join();
  stop = true;
  for (auto& thread : threads) thread.join();
  std::this_thread::sleep_for(1s);
  Phase phase;
  phase.seconds = seconds;
  phase.serverCpu = cpuUsed;
  for (uint64_t s : sent) phase.sent += s;
  for (auto& reader : readers) {
    for (double l : reader->TakeLatencies()) phase.latencies.push_back(l);
  }
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  const int readerCount = argc > 1 ? std::atoi(argv[1]) : 200;
  const double rate = argc > 2 ? std::atof(argv[2]) : 1000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const std::string cpus = argc > 4 ? argv[4] : "";

  const int port = fernmarch::testing::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const pid_t server = StartServer(port, cpus);
  auto heartbeatStub = v1::FernmarchService::NewStub(NewChannel(address, 0));
  {
    // Wait until the server answers.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 100ms);
      v1::HeartbeatResponse response;
      up = heartbeatStub->Heartbeat(&context, v1::HeartbeatRequest(), &response).ok();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) {
      std::fprintf(stderr, "server did not start\n");
      return 1;
    }
  }
  std::printf("readers=%d rate=%.0f/s seconds=%.0f server_cpus=%s nproc=%ld\n", readerCount, rate,
              seconds, cpus.empty() ? "any" : cpus.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  const long threadsIdle = Threads(server);

  // Idle heartbeat: nothing else going on.
  std::atomic<bool> never{false};
  ProbeHeartbeats(*heartbeatStub, never, 2000);
  const Percentiles idle = Summarise(ProbeHeartbeats(*heartbeatStub, never, 20000));

  std::vector<std::unique_ptr<v1::FernmarchService::Stub>> readerStubs;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < readerCount; ++i) {
    readerStubs.push_back(v1::FernmarchService::NewStub(NewChannel(address, i + 1)));
    readers.push_back(std::make_unique<Reader>(*readerStubs.back(), i));
  }
  std::this_thread::sleep_for(1s);
  const long threadsStreams = Threads(server);

  std::vector<double> loadedBeats;
  const Phase paced =
      RunPhase(server, address, readers, rate, 1, seconds, &loadedBeats, heartbeatStub.get());
  // Saturation: four producers back to back.
  const Phase saturated = RunPhase(server, address, readers, 0, 4, seconds / 2, nullptr, nullptr);

  for (auto& reader : readers) reader->CancelAndWait();
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);

  const Percentiles delivery = Summarise(paced.latencies);
  const Percentiles loaded = Summarise(loadedBeats);
  const double expected = static_cast<double>(paced.sent) * readerCount;
  std::printf("server threads: %ld idle, %ld with %d streams open\n", threadsIdle, threadsStreams,
              readerCount);
  std::printf("paced: %lu events offered, %zu of %.0f deliveries (%.4f), %.0f deliveries/s\n",
              static_cast<unsigned long>(paced.sent), delivery.n, expected,
              expected > 0 ? delivery.n / expected : 0.0, delivery.n / paced.seconds);
  std::printf("server cpu: paced %.2f cores, saturated %.2f cores\n",
              paced.serverCpu / paced.seconds, saturated.serverCpu / saturated.seconds);
  std::printf("delivery latency ms: p50 %.3f p99 %.3f max %.3f\n", delivery.p50, delivery.p99,
              delivery.max);
  std::printf(
      "heartbeat ms: idle p50 %.3f p99 %.3f (n=%zu); loaded p50 %.3f p99 %.3f (n=%zu); "
      "p99 ratio %.2f\n",
      idle.p50, idle.p99, idle.n, loaded.p50, loaded.p99, loaded.n,
      idle.p99 > 0 ? loaded.p99 / idle.p99 : 0.0);
  const double satExpected = static_cast<double>(saturated.sent) * readerCount;
  std::printf(
      "saturated: %lu events offered (%.0f/s), %zu of %.0f deliveries (%.4f), "
      "%.0f deliveries/s\n",
      static_cast<unsigned long>(saturated.sent), saturated.sent / saturated.seconds,
      saturated.latencies.size(), satExpected,
      satExpected > 0 ? saturated.latencies.size() / satExpected : 0.0,
      saturated.latencies.size() / saturated.seconds);
  return 0;
}
