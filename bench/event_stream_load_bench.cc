// Load on the event streams of the real server binary over loopback: many
// open EventStream readers (each on a connection of its own, as separate
// bridges would be), a producer of "tame" entity events at a fixed rate, and
// a heartbeat caller probing latency back to back. Each event carries its
// send time (the system-wide monotonic clock) as world_time, so every reader
// measures its delivery latency.
//
// The load runs in processes of its own, so that the client side never
// stands in the way of what is measured: the readers are spread over several
// processes, and the producer and the heartbeat probe have one each, every
// group pinned to cpus of its own. The parent starts the server, drives the
// phases through shared memory and reads the results from it; it makes no
// gRPC call itself.
//
// Prints, for the paced phase: events offered and deliveries expected and
// made, deliveries per second, delivery latency percentiles, and heartbeat
// latency percentiles with no stream open (idle) and under the load; then,
// for a saturating phase (producers back to back), deliveries per second.
// Also the server's thread count idle and with the streams open, and the
// cpu used by the server and by each client group.
//
// Usage: event_stream_load_bench [readers] [events/s] [seconds] [server cpus]
//            [reader cpus] [producer cpus] [probe cpus] [reader processes]
//   defaults 200 1000 10, any cpu, 4 reader processes; cpus are taskset-style
//   lists, e.g. 10-13 or 5,7.
//   FERNMARCH_SERVER=path runs another server binary (an older build, say).

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fernmarch.grpc.pb.h"
#include "testing/server_process.h"

extern char** environ;

namespace {

namespace v1 = fernmarch::v1;
using namespace std::chrono_literals;

// Nanoseconds of the system-wide monotonic clock: comparable between the
// processes of the bench.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Latencies in whole microseconds, below kBuckets exact, above in the last
// bucket (with the largest seen kept). Lives in shared memory: processes add
// with relaxed atomics.
struct Histogram {
  static constexpr size_t kBuckets = 200'000;
  std::atomic<uint64_t> count;
  std::atomic<uint64_t> maxUs;
  std::atomic<uint32_t> buckets[kBuckets];

  void Add(int64_t ns) {
    const uint64_t us = ns <= 0 ? 0 : static_cast<uint64_t>(ns / 1000);
    buckets[std::min<uint64_t>(us, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = maxUs.load(std::memory_order_relaxed);
    while (us > seen && !maxUs.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
  }
  // The q-quantile in milliseconds.
  double QuantileMs(double q) const {
    const uint64_t n = count.load();
    if (n == 0) return 0;
    const uint64_t rank = std::min<uint64_t>(n - 1, static_cast<uint64_t>(q * n));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += buckets[i].load(std::memory_order_relaxed);
      if (seen > rank) return i == kBuckets - 1 ? maxUs.load() / 1000.0 : i / 1000.0;
    }
    return maxUs.load() / 1000.0;
  }
};

// In order: each process waits for the phase it acts in.
enum class Phase : int {
  kSetUp,
  kOpenStreams,
  kPaced,
  kPacedEnd,
  kSaturated,
  kSaturatedEnd,
  kQuit
};

constexpr int kSaturatingProducers = 4;

// The state the processes share (MAP_SHARED, set up before the fork).
struct Shared {
  std::atomic<int> phase;
  std::atomic<int> serverUp;
  std::atomic<int> idleProbeDone;
  std::atomic<int> streamsOpen;
  std::atomic<int> producing;  // producer threads running
  // The measuring window, [start, end) in NowNs.
  std::atomic<int64_t> windowStart;
  std::atomic<int64_t> windowEnd;
  std::atomic<int> windowIndex;  // 0 paced, 1 saturated
  // Events sent inside the window, per phase (0 paced, 1 saturated).
  std::atomic<uint64_t> sent[2];
  // Deliveries of events sent inside the window, per phase.
  Histogram delivery[2];
  Histogram idleBeats;
  Histogram loadedBeats;
};

Shared* MapShared() {
  void* memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  // Anonymous memory is zero: every atomic starts at 0.
  return static_cast<Shared*>(memory);
}

bool InWindow(const Shared& shared, int64_t sentNs) {
  return sentNs >= shared.windowStart.load(std::memory_order_relaxed) &&
         sentNs < shared.windowEnd.load(std::memory_order_relaxed);
}

// Pins the calling process to a taskset-style list ("10-13", "5,7"); an
// empty list leaves it alone.
void PinTo(const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(cpus);
  std::string part;
  while (std::getline(in, part, ',')) {
    const size_t dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_setaffinity");
    std::exit(1);
  }
}

std::shared_ptr<grpc::Channel> NewChannel(const std::string& address, int id) {
  grpc::ChannelArguments args;
  args.SetInt("bench.channel_id", id);  // distinct arguments: a connection of its own
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  channel->WaitForConnected(std::chrono::system_clock::now() + 5s);
  return channel;
}

void WaitForPhase(const Shared& shared, Phase phase) {
  while (shared.phase.load() < static_cast<int>(phase)) SleepMs(1);
}

// The readers of one process: open EventStreams on the asynchronous API,
// all reporting to one completion queue that the process's single thread
// polls, so a read costs its completion and the next read's start, with no
// hop between threads. Records the latency of every event sent inside the
// measuring window.
class Readers {
 public:
  Readers(Shared& shared, const std::string& address, int first, int count) : shared_(shared) {
    for (int i = first; i < first + count; ++i) {
      auto stream = std::make_unique<Stream>();
      stream->stub = v1::FernmarchService::NewStub(NewChannel(address, i + 1));
      v1::EventStreamRequest request;
      request.set_server_id("bench-" + std::to_string(i));
      stream->reader = stream->stub->PrepareAsyncEventStream(&stream->context, request, &cq_);
      stream->reader->StartCall(Tag(*stream, kStarted));
      streams_.push_back(std::move(stream));
    }
  }

  // Serves the streams until the quit phase, then cancels them and takes
  // every outstanding completion.
  void Run() {
    size_t outstanding = streams_.size();
    bool cancelled = false;
    while (outstanding > 0) {
      if (!cancelled &&
          shared_.phase.load(std::memory_order_relaxed) >= static_cast<int>(Phase::kQuit)) {
        for (auto& stream : streams_) stream->context.TryCancel();
        cancelled = true;
      }
      void* tag;
      bool ok;
      const auto status = cq_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 50ms);
      if (status == grpc::CompletionQueue::SHUTDOWN) break;
      if (status == grpc::CompletionQueue::TIMEOUT) continue;
      const auto bits = reinterpret_cast<uintptr_t>(tag);
      Stream& stream = *reinterpret_cast<Stream*>(bits & ~uintptr_t{3});
      const auto kind = static_cast<int>(bits & 3);
      if (kind == kFinished) {
        --outstanding;
        continue;
      }
      if (!ok) {
        stream.reader->Finish(&stream.status, Tag(stream, kFinished));
        continue;
      }
      if (kind == kRead) {
        const int64_t now = NowNs();
        const auto sent = static_cast<int64_t>(stream.event.world_time());
        if (InWindow(shared_, sent)) {
          shared_.delivery[shared_.windowIndex.load(std::memory_order_relaxed)].Add(now - sent);
        }
      }
      stream.reader->Read(&stream.event, Tag(stream, kRead));
    }
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  static constexpr int kStarted = 0;
  static constexpr int kRead = 1;
  static constexpr int kFinished = 2;

  struct alignas(4) Stream {
    std::unique_ptr<v1::FernmarchService::Stub> stub;
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncReader<v1::EcosystemEvent>> reader;
    v1::EcosystemEvent event;
    grpc::Status status;
  };

  static void* Tag(Stream& stream, int kind) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&stream) | kind);
  }

  Shared& shared_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Stream>> streams_;
};

// A process of `count` readers, numbered from `first`.
int RunReaders(Shared& shared, const std::string& address, int first, int count) {
  WaitForPhase(shared, Phase::kOpenStreams);
  Readers readers(shared, address, first, count);
  shared.streamsOpen.fetch_add(count);
  readers.Run();
  return 0;
}

// Sends "tame" events carrying their send time, `rate` a second (0: back to
// back), while the phase lasts.
void Produce(Shared& shared, v1::FernmarchService::Stub& stub, double rate, Phase phase) {
  v1::EntityEventRequest request;
  request.set_uuid("0b6f3c1e-3f7a-4c55-9d8e-2a1b5c6d7e8f");
  request.set_event_type("tame");
  v1::EntityEventResponse response;
  const int index = phase == Phase::kPaced ? 0 : 1;
  const int64_t interval = rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0;
  int64_t next = NowNs();
  while (shared.phase.load(std::memory_order_relaxed) == static_cast<int>(phase)) {
    if (interval > 0) {
      const int64_t wait = next - NowNs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      next += interval;
    }
    const int64_t sent = NowNs();
    request.set_world_time(static_cast<double>(sent));
    grpc::ClientContext context;
    if (!stub.EntityEvent(&context, request, &response).ok()) {
      std::fprintf(stderr, "EntityEvent failed\n");
      std::_Exit(1);
    }
    if (InWindow(shared, sent)) shared.sent[index].fetch_add(1, std::memory_order_relaxed);
  }
}

// The producer process: one paced producer, then kSaturatingProducers back
// to back, each on a connection of its own.
int RunProducer(Shared& shared, const std::string& address, double rate) {
  std::vector<std::unique_ptr<v1::FernmarchService::Stub>> stubs;
  for (int p = 0; p < kSaturatingProducers; ++p) {
    stubs.push_back(v1::FernmarchService::NewStub(NewChannel(address, 100000 + p)));
  }
  WaitForPhase(shared, Phase::kPaced);
  shared.producing.fetch_add(1);
  Produce(shared, *stubs[0], rate, Phase::kPaced);
  shared.producing.fetch_sub(1);
  WaitForPhase(shared, Phase::kSaturated);
  std::vector<std::thread> threads;
  for (int p = 0; p < kSaturatingProducers; ++p) {
    shared.producing.fetch_add(1);
    threads.emplace_back([&, p] {
      Produce(shared, *stubs[p], 0, Phase::kSaturated);
      shared.producing.fetch_sub(1);
    });
  }
  for (auto& thread : threads) thread.join();
  WaitForPhase(shared, Phase::kQuit);
  return 0;
}

bool Beat(v1::FernmarchService::Stub& stub, std::chrono::milliseconds timeout) {
  v1::HeartbeatRequest request;
  request.set_world_time(100);
  v1::HeartbeatResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  return stub.Heartbeat(&context, request, &response).ok();
}

// The probe process: waits for the server, measures idle heartbeats, then
// loaded ones during the paced window.
int RunProbe(Shared& shared, const std::string& address) {
  auto stub = v1::FernmarchService::NewStub(NewChannel(address, 0));
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = Beat(*stub, 100ms);
    if (!up) SleepMs(100);
  }
  if (!up) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  shared.serverUp = 1;
  for (int i = 0; i < 2000; ++i) Beat(*stub, 5s);
  for (int i = 0; i < 20000; ++i) {
    const int64_t start = NowNs();
    if (!Beat(*stub, 5s)) return 1;
    shared.idleBeats.Add(NowNs() - start);
  }
  shared.idleProbeDone = 1;
  WaitForPhase(shared, Phase::kPaced);
  while (shared.phase.load() == static_cast<int>(Phase::kPaced)) {
    const int64_t start = NowNs();
    if (!Beat(*stub, 5s)) return 1;
    if (InWindow(shared, start)) shared.loadedBeats.Add(NowNs() - start);
  }
  WaitForPhase(shared, Phase::kQuit);
  return 0;
}

long Threads(pid_t pid) { return fernmarch::testing::ProcStatusValue(pid, "Threads:"); }

// CPU seconds (user and system) process `pid` has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  if (line.empty()) return 0;
  // Fields after the command name, which ends with the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t pid : pids) sum += CpuSeconds(pid);
  return sum;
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

// Runs `body` in a child process pinned to `cpus`; returns its pid.
template <typename Body>
pid_t Fork(const std::string& cpus, Body body) {
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid > 0) return pid;
  PinTo(cpus);
  std::_Exit(body());
}

struct Cpu {
  double server = 0, readers = 0, producer = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int readerCount = argc > 1 ? std::atoi(argv[1]) : 200;
  const double rate = argc > 2 ? std::atof(argv[2]) : 1000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
  const std::string serverCpus = argc > 4 ? argv[4] : "";
  const std::string readerCpus = argc > 5 ? argv[5] : "";
  const std::string producerCpus = argc > 6 ? argv[6] : "";
  const std::string probeCpus = argc > 7 ? argv[7] : "";
  const int readerProcesses = std::max(1, std::min(readerCount, argc > 8 ? std::atoi(argv[8]) : 4));

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Shared& shared = *MapShared();
  const int port = fernmarch::testing::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const pid_t server = StartServer(port, serverCpus);

  // Every child is forked before any gRPC object exists in this process.
  std::vector<pid_t> readerPids;
  for (int p = 0, first = 0; p < readerProcesses; ++p) {
    const int count = readerCount / readerProcesses + (p < readerCount % readerProcesses ? 1 : 0);
    readerPids.push_back(
        Fork(readerCpus, [&, first, count] { return RunReaders(shared, address, first, count); }));
    first += count;
  }
  const pid_t producer = Fork(producerCpus, [&] { return RunProducer(shared, address, rate); });
  const pid_t probe = Fork(probeCpus, [&] { return RunProbe(shared, address); });
  std::vector<pid_t> children = readerPids;
  children.push_back(producer);
  children.push_back(probe);

  auto childFailed = [&] {
    for (pid_t pid : children) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
    }
    return false;
  };
  auto waitUntil = [&](auto condition) {
    while (!condition()) {
      if (childFailed()) {
        std::fprintf(stderr, "a bench process ended early\n");
        kill(server, SIGKILL);
        for (pid_t pid : children) kill(pid, SIGKILL);
        std::exit(1);
      }
      SleepMs(1);
    }
  };
  auto setPhase = [&](Phase phase) { shared.phase = static_cast<int>(phase); };

  waitUntil([&] { return shared.idleProbeDone.load() == 1; });
  std::printf(
      "readers=%d in %d processes, rate=%.0f/s seconds=%.0f, cpus: server %s readers %s "
      "producer %s probe %s, nproc=%ld\n",
      readerCount, readerProcesses, rate, seconds, serverCpus.empty() ? "any" : serverCpus.c_str(),
      readerCpus.empty() ? "any" : readerCpus.c_str(),
      producerCpus.empty() ? "any" : producerCpus.c_str(),
      probeCpus.empty() ? "any" : probeCpus.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  const long threadsIdle = Threads(server);
  setPhase(Phase::kOpenStreams);
  waitUntil([&] { return shared.streamsOpen.load() == readerCount; });
  SleepMs(1000);
  const long threadsStreams = Threads(server);

  // One measured phase: a second of warm-up, the window, then a second for
  // the last deliveries.
  auto measure = [&](Phase phase, double windowSeconds) {
    setPhase(phase);
    waitUntil([&] { return shared.producing.load() > 0; });
    SleepMs(1000);
    const int64_t start = NowNs();
    shared.windowStart = INT64_MAX;
    shared.windowIndex = phase == Phase::kPaced ? 0 : 1;
    shared.windowEnd = start + static_cast<int64_t>(windowSeconds * 1e9);
    shared.windowStart = start;
    Cpu before{CpuSeconds(server), CpuSeconds(readerPids), CpuSeconds(producer)};
    std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds));
    Cpu used{CpuSeconds(server) - before.server, CpuSeconds(readerPids) - before.readers,
             CpuSeconds(producer) - before.producer};
    setPhase(phase == Phase::kPaced ? Phase::kPacedEnd : Phase::kSaturatedEnd);
    waitUntil([&] { return shared.producing.load() == 0; });
    SleepMs(1000);
    return used;
  };
  const Cpu paced = measure(Phase::kPaced, seconds);
  const Cpu saturated = measure(Phase::kSaturated, seconds / 2);

  setPhase(Phase::kQuit);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  const Histogram& delivery = shared.delivery[0];
  const double expected = static_cast<double>(shared.sent[0].load()) * readerCount;
  const double idleP99 = shared.idleBeats.QuantileMs(0.99);
  const double loadedP99 = shared.loadedBeats.QuantileMs(0.99);
  std::printf("server threads: %ld idle, %ld with %d streams open\n", threadsIdle, threadsStreams,
              readerCount);
  std::printf(
      "paced: %lu events offered (%.0f/s), %lu of %.0f deliveries (%.4f), %.0f deliveries/s\n",
      static_cast<unsigned long>(shared.sent[0].load()), shared.sent[0].load() / seconds,
      static_cast<unsigned long>(delivery.count.load()), expected,
      expected > 0 ? delivery.count.load() / expected : 0.0, delivery.count.load() / seconds);
  std::printf("delivery latency ms: p50 %.3f p99 %.3f max %.3f\n", delivery.QuantileMs(0.5),
              delivery.QuantileMs(0.99), delivery.maxUs.load() / 1000.0);
  std::printf(
      "heartbeat ms: idle p50 %.3f p99 %.3f (n=%lu); loaded p50 %.3f p99 %.3f (n=%lu); "
      "p99 ratio %.2f\n",
      shared.idleBeats.QuantileMs(0.5), idleP99,
      static_cast<unsigned long>(shared.idleBeats.count.load()), shared.loadedBeats.QuantileMs(0.5),
      loadedP99, static_cast<unsigned long>(shared.loadedBeats.count.load()),
      idleP99 > 0 ? loadedP99 / idleP99 : 0.0);
  const double satSeconds = seconds / 2;
  const Histogram& satDelivery = shared.delivery[1];
  const double satExpected = static_cast<double>(shared.sent[1].load()) * readerCount;
  std::printf(
      "saturated: %lu events offered (%.0f/s), %lu of %.0f deliveries (%.4f), "
      "%.0f deliveries/s, delivery p50 %.3f p99 %.3f ms\n",
      static_cast<unsigned long>(shared.sent[1].load()), shared.sent[1].load() / satSeconds,
      static_cast<unsigned long>(satDelivery.count.load()), satExpected,
      satExpected > 0 ? satDelivery.count.load() / satExpected : 0.0,
      satDelivery.count.load() / satSeconds, satDelivery.QuantileMs(0.5),
      satDelivery.QuantileMs(0.99));
  std::printf(
      "cpu cores: paced server %.2f readers %.2f producer %.2f; saturated server %.2f readers "
      "%.2f producer %.2f\n",
      paced.server / seconds, paced.readers / seconds, paced.producer / seconds,
      saturated.server / satSeconds, saturated.readers / satSeconds,
      saturated.producer / satSeconds);
  return 0;
}
