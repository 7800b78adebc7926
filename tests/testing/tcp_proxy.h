#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fernmarch::testing {

// A TCP forwarder on a loopback port, for tests of what a server does when
// the network under a client fails: every accepted connection is joined to a
// new connection to 127.0.0.1:targetPort and bytes are copied both ways
// until the test cuts or silences the link.
//
// Owns its sockets and one forwarding thread. Safe for concurrent use.
class TcpProxy {
 public:
  // Starts listening at once; port() is 0 if that failed.
  explicit TcpProxy(int targetPort);
  // Closes every socket and stops the thread.
  ~TcpProxy();

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // The loopback port clients connect to.
  int port() const { return port_; }

  // Number of connections accepted so far.
  int Accepted() const;

  // Closes both sides of every joined connection: each end sees its peer
  // hang up. Connections accepted later are still forwarded.
  void Cut();

  // Stops copying bytes in either direction while keeping every socket open,
  // as when the network between the two ends goes dark: neither end hears
  // from the other again, and neither is told.
  void Silence();

 private:
  enum class Command { kNone, kCut, kSilence, kStop };

  void run();
  // Runs `command` on the forwarding thread and waits until it is done.
  void send(Command command);

  // Constant after construction.
  const int targetPort_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable done_;
  // Guarded by mu_.
  Command command_ = Command::kNone;
  int accepted_ = 0;

  // Used only by the forwarding thread: joined (client, target) sockets.
  std::vector<std::pair<int, int>> links_;
  bool silent_ = false;

  std::thread thread_;
};

}  // namespace fernmarch::testing
