/*
 * Forwards TCP connections between loopback clients and one target port, on a single thread that
 * polls the listening socket, each joined pair and an eventfd. Test threads never touch the links:
 * Cut, Silence and the destructor store a command under mu_, wake the poll through the eventfd and
 * block until the thread has set the command back to kNone. links_ and silent_ therefore need no
 * lock, while command_ and accepted_ are shared under mu_.
 */
#include "testing/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <tuple>

namespace fernmarch::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Writes all of `data`; false once the peer is gone.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test program.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listenFd_ >= 0 &&
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listenFd_, 16) == 0 &&
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
  // Started last, since run() uses the descriptors set up above. If the socket could not be made,
  // poll ignores its negative descriptor.
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  send(Command::kStop);
  // The thread must be gone before its descriptors are closed, or it could poll numbers that have
  // been reused.
  thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int TcpProxy::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TcpProxy::Cut() { send(Command::kCut); }

void TcpProxy::Silence() { send(Command::kSilence); }

void TcpProxy::send(Command command) {
  std::unique_lock lock(mu_);
  command_ = command;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // Waiting releases mu_, which the forwarding thread needs to take the command, so the effect is
  // complete when this returns.
  done_.wait(lock, [this] { return command_ == Command::kNone; });
}

void TcpProxy::run() {
  auto closeLinks = [this] {
    for (const auto& [client, target] : links_) {
      ::close(client);
      ::close(target);
    }
    links_.clear();
  };
  for (;;) {
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    // A silenced link is left out of the poll set: its unread bytes would otherwise wake poll
    // again and again.
    if (!silent_) {
      for (const auto& [client, target] : links_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({target, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }

    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
      std::lock_guard lock(mu_);
      const Command command = command_;
      if (command == Command::kCut || command == Command::kStop) closeLinks();
      if (command == Command::kSilence) silent_ = true;
      command_ = Command::kNone;
      done_.notify_all();
      if (command == Command::kStop) return;
      continue;  // The link list may have changed under the poll set.
    }

    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(targetPort_);
        if (target >= 0 &&
            ::connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          links_.emplace_back(client, target);
          std::lock_guard lock(mu_);
          ++accepted_;
        } else {
          ::close(client);
          if (target >= 0) ::close(target);
        }
      }
    }

    // Copy what arrived; a side that hung up takes its link down.
    std::vector<std::pair<int, int>> kept;
    for (size_t i = 0; i < links_.size(); ++i) {
      const auto [client, target] = links_[i];
      bool alive = true;
      // Link i has its client at 2 + 2i and its target right after, so link 1 uses entries 4 and
      // 5. A link accepted in this round has no entries yet and waits for the next poll.
      if (!silent_ && 2 + 2 * i + 1 < fds.size()) {
        for (const auto& [from, to, revents] :
             {std::tuple{client, target, fds[2 + 2 * i].revents},
              std::tuple{target, client, fds[2 + 2 * i + 1].revents}}) {
          if (!alive || revents == 0) continue;
          char buffer[16384];
          const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
          // Zero bytes mean the sender has closed its side; the whole link goes down, not just
          // that direction.
          if (n <= 0 || !WriteAll(to, buffer, static_cast<size_t>(n))) alive = false;
        }
      }
      if (alive) {
        kept.emplace_back(client, target);
      } else {
        ::close(client);
        ::close(target);
      }
    }
    links_ = std::move(kept);
  }
  closeLinks();
}

}  // namespace fernmarch::testing
