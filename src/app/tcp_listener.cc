#include "app/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fernmarch::app {
namespace {

std::string ErrnoText(int err) {
  // strerror's texts start with a capital; network errors are logged in lower case.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A socket of `family` bound to every address at `port` and listening, or
// the failed step ("socket", "bind", "listen") with its errno.
struct Bound {
  int fd = -1;
  const char* step = nullptr;
  int err = 0;
};

Bound BindAll(int family, int port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, "socket", errno};
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 too
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, "bind", err};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, "listen", err};
  }
  return {fd};
}

// The port a bound socket of either family listens on.
int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

util::StatusOr<std::unique_ptr<TcpListener>> TcpListener::Listen(int port) {
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) {
    return util::InvalidArgumentError(fmt::format("listen tcp: address {}: invalid port", port));
  }
  // One dual-stack socket where the host has IPv6; IPv4 alone where it has
  // not (no IPv6 support, or IPv6 switched off so that "::" cannot be bound).
  Bound bound = BindAll(AF_INET6, port);
  const auto failedAt = [&](const char* step, int err) {
    return bound.fd < 0 && std::strcmp(bound.step, step) == 0 && bound.err == err;
  };
  if (failedAt("socket", EAFNOSUPPORT) || failedAt("bind", EADDRNOTAVAIL)) {
    bound = BindAll(AF_INET, port);
  }
  if (bound.fd < 0) {
    return util::UnavailableError(
        fmt::format("listen tcp {}: {}: {}", address, bound.step, ErrnoText(bound.err)));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(bound.fd, BoundPort(bound.fd), address));
}

TcpListener::~TcpListener() { ::close(fd_); }

}  // namespace fernmarch::app
