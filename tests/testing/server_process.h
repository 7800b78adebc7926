#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fernmarch::testing {

// The number after `field` in /proc/PID/status ("VmRSS:" in KiB,
// "Threads:"), or -1 when the process or the field is not there.
long ProcStatusValue(pid_t pid, const std::string& field);

// The real server binary, started as a child process with its standard error
// collected line by line. Stops the child (SIGKILL) if it is still running
// when destroyed.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args);
  ~ServerProcess();

  // Waits until a line containing `text` has been written; false on timeout
  // or when the process ended without writing it.
  bool WaitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends `signal` to the child.
  void Signal(int signal);
  // Waits for the child to exit and returns its exit status (128 + n when
  // killed by signal n), or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The child's process id.
  pid_t Pid() const { return pid_; }

  std::vector<std::string> Lines() const;
  // Everything written so far, lines joined with newlines.
  std::string Output() const;

 private:
  void readLoop(int fd);

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool eof_ = false;                // guarded by mu_
};

// A TCP port on loopback that was free a moment ago.
int FreePort();

// The path of the server binary under test.
const char* ServerBinary();

}  // namespace fernmarch::testing
