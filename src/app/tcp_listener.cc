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

}  // namespace

util::StatusOr<std::unique_ptr<TcpListener>> TcpListener::Listen(int port) {
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) {
    return util::InvalidArgumentError(fmt::format("listen tcp: address {}: invalid port", port));
  }
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return util::UnavailableError(
        fmt::format("listen tcp {}: socket: {}", address, ErrnoText(errno)));
  }
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 too
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return util::UnavailableError(fmt::format("listen tcp {}: bind: {}", address, ErrnoText(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return util::UnavailableError(
        fmt::format("listen tcp {}: listen: {}", address, ErrnoText(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(addr.sin6_port), address));
}

TcpListener::~TcpListener() { ::close(fd_); }

}  // namespace fernmarch::app
