#pragma once

#include <memory>
#include <string>

#include "util/status.h"

namespace fernmarch::app {

// A listening TCP socket on all interfaces. Owns the descriptor and closes it
// on destruction. Binding happens in Listen, so a taken port is reported
// before anything else is built.
class TcpListener {
 public:
  // Listens on ":port". The error reads like "listen tcp :50051: bind:
  // address already in use".
  static util::StatusOr<std::unique_ptr<TcpListener>> Listen(int port);

  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int fd() const { return fd_; }
  // The bound port (useful when listening on port 0).
  int port() const { return port_; }
  // ":" followed by the requested port, as logged.
  const std::string& address() const { return address_; }

 private:
  TcpListener(int fd, int port, std::string address)
      : fd_(fd), port_(port), address_(std::move(address)) {}

  const int fd_;
  const int port_;
  const std::string address_;
};

}  // namespace fernmarch::app
