#pragma once

#include <cstdint>
#include <optional>

namespace fernmarch::util {

// Figures of this process as Linux reports them under /proc/self.
struct ProcessStats {
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  double cpuSeconds = 0;  // user + system
  uint64_t openFds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch

  // Reads the current figures; nullopt when /proc cannot be read. Reads a
  // few small files, takes no lock and is safe to call from any thread.
  static std::optional<ProcessStats> Read();
};

}  // namespace fernmarch::util
