/*
 * Checks that a listener opened on port 0 gets a real port reachable over IPv4, and that failed
 * listens return exact error texts.
 */
#include "app/tcp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace fernmarch::app {
namespace {

// Whether a plain IPv4 client reaches 127.0.0.1:port.
bool ConnectsOverIPv4(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes the handshake for a listening socket, so connect succeeds although the
  // test never accepts.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(TcpListenerTest, ListensOnEveryInterfaceIncludingIPv4) {
  auto listener = TcpListener::Listen(0);
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  EXPECT_GT((*listener)->port(), 0);
  // address() keeps the requested port 0, while port() gives the one actually bound.
  EXPECT_EQ((*listener)->address(), ":0");
  EXPECT_TRUE(ConnectsOverIPv4((*listener)->port()));
}

TEST(TcpListenerTest, FailuresReadLikeTheListenError) {
  auto first = TcpListener::Listen(0);
  ASSERT_TRUE(first.ok());
  const int port = (*first)->port();
  // first still holds the port here, which makes the second bind fail.
  auto taken = TcpListener::Listen(port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.status().message(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  // The values just outside 0 to 65535 fail with a shorter text that names no bind step.
  for (int bad : {-1, 65536}) {
    auto invalid = TcpListener::Listen(bad);
    ASSERT_FALSE(invalid.ok()) << bad;
    EXPECT_EQ(invalid.status().message(),
              "listen tcp: address " + std::to_string(bad) + ": invalid port");
  }
}

}  // namespace
}  // namespace fernmarch::app
