/*
 * Pins how patch ids are read and written as text and how a patch's area is counted. Reading
 * accepts far looser text than formatting produces.
 */
#include "simulation/habitat_patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace fernmarch::simulation {
namespace {

// The prefix must match exactly, after which a blank and a sign may precede the digits. A number
// outside int64_t gives no value instead of being clamped: 9223372036854775807 is read, one more
// is not.
TEST(PatchIDTest, ScanReadsTheNumberLikeScanfPatchPercentD) {
  struct Case {
    std::string id;
    std::optional<int64_t> want;
  };
  const Case kCases[] = {
      {"patch-0001", 1},
      {"patch-0042", 42},
      {"patch-10000", 10000},
      {"patch-7", 7},
      {"patch-00000000000000000000000012", 12},  // Leading zeros.
      {"patch-12abc", 12},                       // Rest ignored.
      {"patch-0007-b", 7},
      {"patch-+7", 7},
      {"patch--5", -5},
      {"patch- 8", 8},
      {"patch-9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"patch--9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"patch-9223372036854775808", std::nullopt},  // Beyond 64 bits.
      {"patch-99999999999999999999", std::nullopt},
      {"patch-", std::nullopt},
      {"patch-x12", std::nullopt},
      {"patch-+", std::nullopt},
      {"patch-\n3", std::nullopt},
      {"Patch-0042", std::nullopt},
      {"patch0042", std::nullopt},
      {" patch-0042", std::nullopt},
      {"meadow", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(ScanPatchNumber(c.id), c.want) << '"' << c.id << '"';
}

// Four is a minimum width, so 10000 keeps its five digits.
TEST(PatchIDTest, FormatPadsToFourDigits) {
  EXPECT_EQ(FormatPatchID(1), "patch-0001");
  EXPECT_EQ(FormatPatchID(43), "patch-0043");
  EXPECT_EQ(FormatPatchID(9999), "patch-9999");
  EXPECT_EQ(FormatPatchID(10000), "patch-10000");
}

// A chunk with a negative coordinate counts like the others.
TEST(HabitatPatchTest, AreaIsTheChunkCount) {
  HabitatPatch patch;
  EXPECT_EQ(patch.Area(), 0);
  patch.Chunks = {{0, 0}, {0, 1}, {-1, 1}};
  EXPECT_EQ(patch.Area(), 3);
}

}  // namespace
}  // namespace fernmarch::simulation
