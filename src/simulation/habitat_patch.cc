/*
 * Converts between patch numbers and their "patch-" ids. Reading accepts more spellings than
 * writing produces, so different ids can share a number: "patch-7" and "patch-0007" both read as
 * 7.
 */
#include "simulation/habitat_patch.h"

#include <fmt/format.h>

#include <charconv>

namespace fernmarch::simulation {

std::optional<int64_t> ScanPatchNumber(std::string_view id) {
  constexpr std::string_view kPrefix = "patch-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kPrefix.size());
  // Blanks before a number are skipped; a newline ends the scan.
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                           rest.front() == '\v' || rest.front() == '\f')) {
    rest.remove_prefix(1);
  }
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Only one sign is taken: "patch--5" reads as -5, while "patch-+-5" gives none.
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value reads back.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
  (void)end;
  if (ec != std::errc()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // Negating this magnitude as int64_t would overflow, since it has no positive counterpart.
  if (magnitude == kMax + 1) return INT64_MIN;
  return -static_cast<int64_t>(magnitude);
}

// The width counts the sign too, so -5 becomes "patch--005", which ScanPatchNumber reads back as
// -5.
std::string FormatPatchID(int64_t number) { return fmt::format("patch-{:04d}", number); }

}  // namespace fernmarch::simulation
