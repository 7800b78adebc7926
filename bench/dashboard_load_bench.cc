// Load on the dashboard server, over real loopback HTTP against the wired
// components (bridge service, stores, dashboard providers and server) in a
// child process of their own: 200 open live-feed streams, a quarter of which
// never read, while 50 clients each poll /api/status and /api/entities once
// a second on kept-alive connections, with 20,000 entities stored. Prints
// request latency percentiles per endpoint, the gaps between snapshots seen
// by reading streams, the snapshots the server built against the ticks
// elapsed, and the server's resident memory under load.
//
// Usage: dashboard_load_bench [seconds] [poll interval ms]   (default 20, 1000)

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/components.h"
#include "app/dashboard_providers.h"
#include "testing/http_client.h"
#include "testing/server_process.h"
#include "web/auth_config.h"
#include "web/server.h"
#include "web/sse_broadcaster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fernmarch::testing::RawConnection;

constexpr int kEntities = 20000;
constexpr int kStreams = 200;
constexpr int kStalledStreams = kStreams / 4;
constexpr int kPollers = 50;

long ResidentKiB(pid_t pid) { return fernmarch::testing::ProcStatusValue(pid, "VmRSS:"); }

// The server side, in the child: the wired components with the entities
// stored and the dashboard serving on `port` until a byte arrives on
// `control`; then prints the number of snapshots built and exits.
[[noreturn]] void RunServer(int port, int control) {
  fernmarch::util::LogCapture logs;
  fernmarch::app::Flags flags;
  flags.port = 0;
  flags.noWeb = true;  // Built below, where the feed's count can be read.
  fernmarch::app::Components components(flags, logs.logger());
  components.CreateService();
  for (int i = 0; i < kEntities; ++i) {
    fernmarch::store::EcoEntity e;
    e.UUID = "3f2b8c1e-" + std::to_string(100000 + i) + "-4a5b-9c8d-0123456789ab";
    e.SpeciesID = i % 3 ? "fernmarch:test-prey" : "fernmarch:test-predator";
    e.X = 1234.5678 + i * 0.37;
    e.Y = 110;
    e.Z = -987.125 - i * 0.19;
    e.VsCode = "game:hare";
    e.SimState = "idle";
    e.BirthTime = 10;
    e.AgeStage = "adult";
    components.entityStore().Add(std::move(e));
  }
  fernmarch::app::DashboardProviders providers(components.service(), components.engine(),
                                               components.entityStore(),
                                               components.settlementStore());
  fernmarch::web::SSEBroadcaster feed(logs.logger());
  const fernmarch::web::AuthConfig auth("", fernmarch::web::AuthConfig::Secret{});
  fernmarch::web::Server server(components.entityStore(), components.regionStore(),
                                components.eventLog(), components.clock(), providers.Roles(), feed,
                                auth, port, logs.logger());
  std::thread serverThread([&] { (void)server.Start(); });
  char byte;
  while (::read(control, &byte, 1) < 0 && errno == EINTR) {
  }
  std::printf("snapshots built by the server: %llu\n",
              static_cast<unsigned long long>(feed.SnapshotsBuilt()));
  std::fflush(stdout);
  std::_Exit(0);
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

struct Samples {
  std::mutex mu;
  std::vector<double> status, entities, gaps;
  int failures = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  const auto pollInterval = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 1000);
  const int port = FreePort();
  int control[2];
  if (::pipe(control) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(control[1]);
    RunServer(port, control[0]);
  }
  ::close(control[0]);
  while (!RawConnection(port).connected()) std::this_thread::sleep_for(10ms);
  const long rssIdle = ResidentKiB(child);

  std::atomic<bool> stop{false};
  Samples samples;
  const std::string feedRequest = "GET /api/events HTTP/1.1\r\nHost: bench\r\n\r\n";

  // Streams that never read: opened, asked, and left alone.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kStalledStreams; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    stalled.back()->ShrinkReceiveBuffer();
    stalled.back()->Send(feedRequest);
  }
  // Streams that read, each timing the gaps between its snapshots.
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams - kStalledStreams; ++i) {
    threads.emplace_back([&] {
      RawConnection connection(port);
      connection.Send(feedRequest);
      std::vector<double> gaps;
      Clock::time_point last{};
      while (!stop) {
        const std::string got = connection.ReadUntil("(never sent)", 200ms);
        size_t count = 0;
        for (size_t at = got.find("]\n\n"); at != std::string::npos;
             at = got.find("]\n\n", at + 1)) {
          ++count;
        }
        if (count > 0) connection.ClearReceived();
        const auto now = Clock::now();
        for (size_t k = 0; k < count; ++k) {
          if (last != Clock::time_point{}) {
            gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
          }
          last = now;
        }
      }
      std::lock_guard lock(samples.mu);
      samples.gaps.insert(samples.gaps.end(), gaps.begin(), gaps.end());
    });
  }
  const auto start = Clock::now();
  // Pollers on kept-alive connections, alternating the two endpoints.
  for (int i = 0; i < kPollers; ++i) {
    threads.emplace_back([&, i] {
      RawConnection connection(port);
      std::vector<double> status, entities;
      int failures = 0;
      // Spread over the interval, then each at its own pace.
      auto next = Clock::now() + pollInterval * i / kPollers;
      for (int n = 0; !stop; ++n) {
        const bool wantEntities = n % 2 == 1;
        if (!wantEntities) {
          std::this_thread::sleep_until(next);
          next += pollInterval;
        }
        const auto begin = Clock::now();
        connection.Send(std::string("GET ") + (wantEntities ? "/api/entities" : "/api/status") +
                        " HTTP/1.1\r\nHost: bench\r\n\r\n");
        const auto reply = connection.ReadResponse(30s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        if (reply.status != 200) {
          ++failures;
          break;
        }
        (wantEntities ? entities : status).push_back(ms);
      }
      std::lock_guard lock(samples.mu);
      samples.status.insert(samples.status.end(), status.begin(), status.end());
      samples.entities.insert(samples.entities.end(), entities.begin(), entities.end());
      samples.failures += failures;
    });
  }
  long rssPeak = 0;
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(500ms);
    rssPeak = std::max(rssPeak, ResidentKiB(child));
  }
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::thread& thread : threads) thread.join();
  stalled.clear();

  std::printf(
      "cores (nproc): %u   entities: %d   streams: %d (%d never read)   pollers: %d (every "
      "%lld ms)   run: %.1f s\n",
      std::thread::hardware_concurrency(), kEntities, kStreams, kStalledStreams, kPollers,
      static_cast<long long>(pollInterval.count()), elapsed);
  std::printf("/api/status    requests %6zu   p50 %8.2f ms   p99 %8.2f ms\n", samples.status.size(),
              Percentile(samples.status, 0.5), Percentile(samples.status, 0.99));
  std::printf("/api/entities  requests %6zu   p50 %8.2f ms   p99 %8.2f ms\n",
              samples.entities.size(), Percentile(samples.entities, 0.5),
              Percentile(samples.entities, 0.99));
  std::printf("snapshot gaps at reading streams: %zu   p50 %.0f ms   p99 %.0f ms   max %.0f ms\n",
              samples.gaps.size(), Percentile(samples.gaps, 0.5), Percentile(samples.gaps, 0.99),
              Percentile(samples.gaps, 1.0));
  std::printf(
      "server resident memory: %ld KiB idle, %ld KiB at most under load   failed "
      "requests: %d\n",
      rssIdle, rssPeak, samples.failures);
  std::printf("ticks of 2 s since the server started: about %.0f\n",
              std::chrono::duration<double>(Clock::now() - start).count() / 2);
  std::fflush(stdout);
  (void)!::write(control[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return samples.failures == 0 ? 0 : 1;
}
