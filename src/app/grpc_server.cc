/*
 * Accepts connections in a poll loop and passes the sockets to a gRPC server that has no port of
 * its own. Stop, on another thread, ends the loop through an eventfd and starts the server's
 * shutdown, while Serve waits for that to finish.
 */
#include "app/grpc_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fernmarch::app {

GrpcServer::GrpcServer(std::unique_ptr<grpc::Server> server)
    : server_(std::move(server)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GrpcServer::~GrpcServer() { ::close(wakeFd_); }

util::Status GrpcServer::Serve(TcpListener& listener) {
  pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopped_.load()) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return util::InternalError(fmt::format("poll: {}", std::strerror(errno)));
    }
    // Checked before the listener, so a stop wins over a connection that is ready at the same
    // moment.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // Transient failures (a peer gone before accept, descriptors used up)
      // leave the listener usable; wait for the next connection.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE || errno == ENOBUFS || errno == ENOMEM || errno == EPROTO ||
          errno == EPERM) {
        // Out of descriptors, the connection stays queued and poll would return at once; the 10 ms
        // pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 10);
        continue;
      }
      return util::InternalError(fmt::format("accept: {}", std::strerror(errno)));
    }
    const int on = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    grpc::AddInsecureChannelFromFd(server_.get(), conn);
  }
  // Refuse new connections while the calls in progress drain.
  ::shutdown(listener.fd(), SHUT_RDWR);
  server_->Wait();
  return util::Status::Ok();
}

void GrpcServer::Stop() {
  if (stopped_.exchange(true)) return;
  const uint64_t one = 1;
  // The counter is not read back, so the wake-up still holds if Serve reaches poll only later.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  server_->Shutdown();
}

}  // namespace fernmarch::app
