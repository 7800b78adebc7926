/*
 * Runs the listening socket, the threads that serve it and the live feed's thread. Start blocks
 * its caller: it launches the feed, opens the port, queues the first accept and serves until the
 * io context stops. Each accepted connection becomes a session on the one shared router, and the
 * accept handler then queues the next accept. Stop, called from another thread, ends the feed
 * first and then the io context, which lets Start join its workers and return.
 */
#include "web/server.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <condition_variable>
#include <string>
#include <vector>

#include "web/http_session.h"
#include "web/router.h"

namespace fernmarch::web {

namespace net = boost::asio;
using net::ip::tcp;

struct Server::Impl {
  Impl(store::EntityStore& entityStore, world::RegionStore& regionStore, store::EventLog& eventLog,
       world::Clock& clock, Providers providers, SSEBroadcaster& sse, const AuthConfig& auth,
       int port, util::Logger& logger, MetricsEndpoint metrics)
      : entityStore(entityStore),
        sse(sse),
        auth(auth),
        port(port),
        logger(logger),
        router(entityStore, regionStore, eventLog, clock, providers, auth, logger,
               std::move(metrics)),
        acceptor(io) {}

  util::Status listen();
  void accept();

  // Constant after construction.
  store::EntityStore& entityStore;
  SSEBroadcaster& sse;
  const AuthConfig& auth;
  const int port;
  util::Logger& logger;
  Router router;
  const HttpLimits limits;

  // Declared after the router and the limits because members are destroyed in reverse order:
  // pending handlers, with any sessions they hold, go while the router still exists. The acceptor
  // is built on io and so must follow it.
  net::io_context io;
  tcp::acceptor acceptor;  // Used on the io threads only (and by Stop via post).
  std::thread feedTask;

  std::mutex mu;
  bool started = false;  // Guarded by mu.
  bool stopped = false;  // Guarded by mu.
};

namespace {

// "bind: address already in use": the step and the system's error text in
// lower case.
std::string describe(const char* step, const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(step) + ": " + text;
}

}  // namespace

util::Status Server::Impl::listen() {
  const std::string address = ":" + std::to_string(port);
  boost::system::error_code ec;
  // Both address families on one socket where the host has IPv6, else IPv4.
  tcp::endpoint endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Has to be set before the bind. A failure here is reported as a socket error and does not
    // lead to the IPv4 branch, which is taken only when the IPv6 socket cannot be opened.
    acceptor.set_option(net::ip::v6_only(false), ec);
  } else {
    endpoint = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec)
    return util::Status(util::StatusCode::kUnavailable,
                        "listen tcp " + address + ": " + describe("socket", ec));
  // On POSIX systems this lets a restarted server bind while old connections linger in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec)
    return util::Status(util::StatusCode::kUnavailable,
                        "listen tcp " + address + ": " + describe("bind", ec));
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return util::Status(util::StatusCode::kUnavailable,
                        "listen tcp " + address + ": " + describe("listen", ec));
  return util::Status::Ok();
}

void Server::Impl::accept() {
  // Each socket gets its own strand, so handlers run through its executor do not overlap even
  // though several threads run io. One accept is pending at a time.
  acceptor.async_accept(
      net::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
          socket.set_option(tcp::no_delay(true), ec);
          std::make_shared<HttpSession>(std::move(socket), router, sse, limits)->Start();
        }
        // A failed accept (for example out of descriptors) is retried with the
        // next connection.
        accept();
      });
}

Server::Server(store::EntityStore& entityStore, world::RegionStore& regionStore,
               store::EventLog& eventLog, world::Clock& clock, Providers providers,
               SSEBroadcaster& sse, const AuthConfig& auth, int port, util::Logger& logger,
               MetricsEndpoint metrics)
    : impl_(std::make_unique<Impl>(entityStore, regionStore, eventLog, clock, providers, sse, auth,
                                   port, logger, std::move(metrics))) {}

Server::~Server() {
  Stop();
  if (impl_->feedTask.joinable()) impl_->feedTask.join();
}

util::Status Server::Start() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    // A second Start, or one after Stop, returns Ok at once without serving; a stopped server
    // cannot be started again.
    if (impl.started || impl.stopped) return util::Status::Ok();
    impl.started = true;
    // The live feed's broadcaster task.
    impl.feedTask = std::thread([&impl] { impl.sse.Run(impl.entityStore); });
  }
  // The routes are the router's; announce the address.
  impl.logger.Logf("Web UI available at http://localhost:{}", impl.port);
  if (impl.auth.Enabled()) impl.logger.Log("  Auth enabled (password required)");

  // Listen and serve until stopped.
  if (util::Status status = impl.listen(); !status.ok()) {
    impl.logger.Logf("Web server error: {}", status.message());
    return status;
  }
  impl.accept();
  // With 4 cores, 3 workers join the calling thread; with 16 the total stays at 8. An unknown
  // count, reported as 0, is raised to 2 and gives one worker.
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const unsigned workers = std::min(cores, 8u) - 1;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&impl] { impl.io.run(); });
  // If Stop has already run, the context is in its stopped state and run returns at once, so a
  // stop during startup is not lost.
  impl.io.run();
  for (std::thread& thread : threads) thread.join();
  return util::Status::Ok();
}

void Server::Stop() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return;
    impl.stopped = true;
  }
  // The broadcaster first, so that nothing is offered to a closing stream.
  impl.sse.Stop();
  if (impl.feedTask.joinable()) impl.feedTask.join();
  net::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
  impl.io.stop();
}

}  // namespace fernmarch::web
