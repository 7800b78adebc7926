#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace fernmarch::util {

// Writes log messages, one line each, prefixed with the local date and time
// ("2009/01/23 01:23:23 "). By default lines go to standard error with a
// single write each; a test may install a sink that receives the message
// without the prefix.
//
// Safe for concurrent use: lines from different threads never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view message)>;

  // Logs to standard error.
  Logger() = default;
  // Logs to `sink` (called under the logger's mutex, one call per message).
  explicit Logger(Sink sink) : sink_(std::move(sink)) {}

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message);

  template <typename... Args>
  void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }

  // "2009/01/23 01:23:23 " for the current local time.
  static std::string Prefix();

 private:
  // Constant after construction.
  const Sink sink_;
  // Serialises writes.
  std::mutex mu_;
};

// A logger for tests that keeps every message (without prefix) in memory.
// Safe for concurrent use.
class LogCapture {
 public:
  LogCapture();

  Logger& logger() { return logger_; }
  std::vector<std::string> Lines() const;
  // True when some message contains `text`.
  bool Contains(std::string_view text) const;
  // Number of messages that contain `text`.
  int CountContaining(std::string_view text) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
  Logger logger_;
};

}  // namespace fernmarch::util
