/*
 * Sends each message either to the installed sink or, behind a time prefix, to standard error,
 * under the logger's mutex in both cases. LogCapture builds on the first path: its logger's sink
 * appends to a list that the other methods read or clear under the capture's own mutex.
 */
#include "util/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace fernmarch::util {

std::string Logger::Prefix() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char buffer[32];
  size_t n = strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buffer, n);
}

void Logger::Log(std::string_view message) {
  if (sink_) {
    std::lock_guard lock(mu_);
    sink_(message);
    return;
  }
  std::string line = Prefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  const char* data = line.data();
  size_t left = line.size();
  // One write may take only part of the line: after 30 of 50 bytes the loop goes on with the last
  // 20. The lock spans the whole loop, or another thread's line could land in between.
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken standard error.
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

LogCapture::LogCapture()
    : logger_([this](std::string_view message) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(message);
      }) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view text) const { return CountContaining(text) > 0; }

int LogCapture::CountContaining(std::string_view text) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace fernmarch::util
