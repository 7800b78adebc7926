#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "app/tcp_listener.h"
#include "util/logger.h"
#include "util/status.h"

namespace fernmarch::app {

// Serves a built gRPC server on a listener the process bound earlier:
// accepted connections are handed to the server one by one.
//
// Serve runs on one thread; Stop may be called from any other thread, once.
class GrpcServer {
 public:
  // Keepalive pings on every connection: one is sent after kKeepaliveTime
  // without one, and a connection that leaves a ping unanswered for
  // kKeepaliveTimeout is closed and its calls cancelled.
  static constexpr std::chrono::milliseconds kKeepaliveTime{30'000};
  static constexpr std::chrono::milliseconds kKeepaliveTimeout{10'000};

  // `server` must have been built without listening ports of its own.
  explicit GrpcServer(std::unique_ptr<grpc::Server> server);
  ~GrpcServer();

  // Accepts connections until Stop, then waits until the graceful stop has
  // finished. Returns an error if accepting fails for good.
  util::Status Serve(TcpListener& listener);

  // Graceful stop: no new connections or calls are accepted, and the call
  // returns once every call in progress has returned.
  void Stop();

  grpc::Server& server() { return *server_; }

 private:
  // Constant after construction.
  const std::unique_ptr<grpc::Server> server_;
  const int wakeFd_;  // eventfd that ends the accept loop

  std::atomic<bool> stopped_{false};
};

}  // namespace fernmarch::app
