// The Fernmarch ecosystem server: parses its flags, binds the gRPC port,
// builds every component once, serves the bridge until SIGINT or SIGTERM and
// shuts down in reverse order.

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/components.h"
#include "app/flags.h"
#include "app/flush_task.h"
#include "app/grpc_server.h"
#include "app/server_metrics.h"
#include "app/shutdown_signal.h"
#include "app/status_summary.h"
#include "app/tcp_listener.h"
#include "bridge/health_service.h"
#include "bridge/reflection_service.h"
#include "util/logger.h"

namespace fernmarch::app {
namespace {

constexpr char kVersion[] = "0.1.0-pre.3";
constexpr std::chrono::seconds kFlushInterval(30);

// The current local time in RFC 3339 form to the second.
std::string Rfc3339Now() {
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

int Main(int argc, char** argv) {
  BlockShutdownSignals();
  // The system's abseil may be built with its debugging deadlock detection,
  // which makes every lock gRPC takes consult one process-wide graph (a
  // sixth of the server's time under event stream load): off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  util::Logger logger;

  // Flags first: --help and bad flags end the process here.
  const FlagParse parse = ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (parse.outcome == FlagParse::Outcome::kHelp) {
    std::fputs(Usage().c_str(), stderr);
    return 0;
  }
  if (parse.outcome == FlagParse::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parse.error.c_str(), Usage().c_str());
    return 2;
  }
  const Flags& flags = parse.flags;

  // The gRPC port, bound before anything else exists.
  auto listener = TcpListener::Listen(flags.port);
  if (!listener.ok()) {
    logger.Logf("failed to listen on :{}: {}", flags.port, listener.status().message());
    return 1;
  }

  // Stores, engine, patch builder (the engine reporting its ticks to the
  // metrics); the database and its state when configured.
  ServerMetrics metrics;
  Components components(flags, logger, metrics.WithTickObserver({}));
  if (util::Status status = components.ConnectAndLoad(); !status.ok()) return 1;

  // Built-in test species, over anything restored.
  components.RegisterTestSpeciesIfAsked();

  // The gRPC server with the bridge service, the health service (not
  // serving until start-up has finished) and reflection in both versions.
  grpc::ServerBuilder builder;
  // Keepalive pings on every connection, even one that carries no data for
  // a long time: an open EventStream holds the graceful stop until its call
  // ends, so a client that vanishes without closing its connection must be
  // detected (no ping answer within the timeout closes the connection and
  // cancels its calls) instead of keeping its stream, and the stop, forever.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS,
                             static_cast<int>(GrpcServer::kKeepaliveTime.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                             static_cast<int>(GrpcServer::kKeepaliveTimeout.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Every call is counted and timed by the metrics' interceptor.
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(metrics.calls().NewInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  components.CreateService().RegisterOn(builder);
  metrics.WatchComponents(components);
  bridge::HealthService health({"fernmarch.v1.FernmarchService"});
  builder.RegisterService(&health);
  auto reflection = bridge::AddReflection(
      builder, {"fernmarch.v1.FernmarchService", std::string(bridge::HealthService::kServiceName)});
  GrpcServer server(builder.BuildAndStart());
  components.service().ServeEventStreams();

  // The dashboard, unless disabled.
  components.StartWeb(web::MetricsEndpoint{[&metrics] { return metrics.Exposition(); },
                                           std::string(ServerMetrics::kContentType),
                                           flags.metricsOpen});

  // With a database the flush task takes the first SIGINT or SIGTERM
  // (turning the health status to NOT_SERVING), flushes once more and then
  // lets the stop task stop serving gracefully; without one the stop task
  // takes the signal itself. Health watches end first, as the stop waits for
  // every call.
  std::unique_ptr<FlushTask> flushTask;
  if (PersistedState* state = components.persistedState()) {
    state->SetFlushObserver([&](std::string_view kind, std::chrono::nanoseconds duration, bool ok) {
      metrics.ObserveFlush(kind, duration, ok);
    });
    flushTask = std::make_unique<FlushTask>(*state, logger, kFlushInterval,
                                            [&] { health.BeginShutdown(); });
    flushTask->Start();
  }
  std::thread stopTask([&] {
    if (flushTask != nullptr) {
      flushTask->WaitDone();
    } else {
      WaitForShutdownSignal();
      health.BeginShutdown();
    }
    logger.Log("Shutting down gRPC server...");
    health.EndWatches();
    // A stream whose client stopped reading would hold the stop as long as
    // its connection lives: it is given up after the keepalive timeout.
    components.service().broadcaster().EndStalledStreams(GrpcServer::kKeepaliveTimeout);
    server.Stop();
  });

  // The banner, then the periodic status line.
  logger.Logf("Fernmarch ecosystem server v{} listening on {} (started {})", kVersion,
              (*listener)->address(), Rfc3339Now());
  logger.Log(flags.db.empty() ? "  In-memory only (no --db flag)"
                              : "  PostgreSQL persistence enabled");
  StatusSummary summary(metrics, components, logger, std::chrono::seconds(flags.summaryInterval));
  summary.Start();

  // Start-up has finished: report SERVING, and serve on this thread
  // until the graceful stop has finished (after a signal that came first,
  // the status stays NOT_SERVING).
  health.SetServing();
  if (util::Status status = server.Serve(**listener); !status.ok()) {
    logger.Logf("gRPC server error: {}", status.message());
    std::_Exit(1);
  }
  components.service().StopEventStreams();

  // Shut down in reverse order.
  stopTask.join();
  summary.Stop();
  flushTask.reset();
  components.Shutdown();
  return 0;
}

}  // namespace
}  // namespace fernmarch::app

int main(int argc, char** argv) { return fernmarch::app::Main(argc, argv); }
