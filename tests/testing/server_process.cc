/*
 * Runs the server binary as a child process whose standard error is a pipe, and gives tests its
 * log lines and exit status. The constructor spawns the child and a reader thread, which splits
 * the pipe into lines_ under mu_ and signals changed_, where WaitForLine sleeps. End of file on
 * the pipe is what ends that thread, so it is joined only after the child has been reaped.
 * exitStatus_ stays negative until then, which is how the methods tell a live child from a
 * finished one.
 */
#include "testing/server_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace fernmarch::testing {

long ProcStatusValue(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Reads word by word, so `field` must include its colon: with "VmRSS:", the text "VmRSS: 1234
  // kB" gives 1234.
  while (status >> key) {
    if (key == field) {
      long value = -1;
      status >> value;
      return value;
    }
  }
  return -1;
}
namespace {

// A test's client channel with no call in flight reads its socket only when
// gRPC's backup poller runs (every 5 s by default): a refused first connect
// is retried, and a stopping server's closing ping answered, only then.
// Polling every 50 ms keeps black-box tests from waiting for it. Set before
// main, so before gRPC reads it.
const bool kFastClientPolling = [] {
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "50", /*overwrite=*/0);
  return true;
}();

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> args) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy made on its standard error
  // survives there.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  std::vector<std::string> argvStrings;
  argvStrings.emplace_back(ServerBinary());
  for (auto& a : args) argvStrings.push_back(std::move(a));
  std::vector<char*> argv;
  // The pointers are taken after the last string is added, because growing the vector could move
  // the strings.
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child starts with default signal handling and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int err = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  // The parent's write end is closed by now; were it still open, the reader would never see end of
  // file.
  if (err != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("posix_spawn failed");
  }
  reader_ = std::thread([this, fd = pipeFds[0]] { readLoop(fd); });
}

ServerProcess::~ServerProcess() {
  // A reaped pid may already belong to another process, so it must not be killed or waited for
  // again.
  if (pid_ > 0 && exitStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ServerProcess::readLoop(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t newline;
    std::lock_guard lock(mu_);
    // Reading "ab\ncd" adds the line "ab" and leaves "cd" pending for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!pending.empty()) lines_.push_back(pending);
  eof_ = true;
  changed_.notify_all();
}

bool ServerProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // End of file also ends the wait, so the lines are searched once more, under the same lock, to
  // tell a match from an exit.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return eof_;
  }) && [&] {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }();
}

void ServerProcess::Signal(int signal) {
  if (pid_ > 0 && exitStatus_ < 0) ::kill(pid_, signal);
}

int ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (exitStatus_ >= 0) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL (9) gives 128 + 9 = 137.
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Joining first puts the child's last output into lines_ before the caller looks at it.
      if (reader_.joinable()) reader_.join();
      return exitStatus_;
    }
    ::usleep(10'000);
  }
  return -1;
}

std::vector<std::string> ServerProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string ServerProcess::Output() const {
  std::string out;
  for (const auto& line : Lines()) out += line + "\n";
  return out;
}

// Binding to port 0 lets the kernel choose; getsockname then tells which port it was.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

const char* ServerBinary() {
#ifdef FERNMARCH_BINARY
  return FERNMARCH_BINARY;
#else
  return "fernmarch";
#endif
}

}  // namespace fernmarch::testing
