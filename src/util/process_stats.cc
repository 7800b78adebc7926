#include "util/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace fernmarch::util {
namespace {

// The system's boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double seconds = 0;
      if (stat >> seconds) return seconds;
      return std::nullopt;
    }
    stat.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> ProcessStats::Read() {
  ProcessStats stats;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);

  std::ifstream statm("/proc/self/statm");
  uint64_t sizePages = 0, residentPages = 0;
  if (!(statm >> sizePages >> residentPages)) return std::nullopt;
  stats.virtualBytes = sizePages * static_cast<uint64_t>(page);
  stats.residentBytes = residentPages * static_cast<uint64_t>(page);

  // /proc/self/stat: the command name is in parentheses and may hold blanks;
  // fields are counted from the last ')'.
  std::ifstream statFile("/proc/self/stat");
  std::string line;
  if (!std::getline(statFile, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime 14, stime 15, starttime 22.
  double utime = 0, stime = 0, startTicks = 0;
  for (int number = 3; number <= 22 && (fields >> field); ++number) {
    if (number == 14) utime = std::strtod(field.c_str(), nullptr);
    if (number == 15) stime = std::strtod(field.c_str(), nullptr);
    if (number == 22) startTicks = std::strtod(field.c_str(), nullptr);
  }
  if (ticks > 0) {
    stats.cpuSeconds = (utime + stime) / static_cast<double>(ticks);
    if (auto boot = BootTime()) stats.startTimeSeconds = *boot + startTicks / ticks;
  }

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++stats.openFds;
    }
    ::closedir(dir);
    if (stats.openFds > 0) --stats.openFds;  // the directory stream's own descriptor
  }
  return stats;
}

}  // namespace fernmarch::util
