#include "store/eco_entity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using fernmarch::store::EcoEntity;

TEST(EcoEntityTest, ChunkKeyRoundsTowardsMinusInfinity) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    double x;
    double z;
    std::pair<int32_t, int32_t> chunk;
  };
  const Case kCases[] = {
      {0, 0, {0, 0}},           {-0.5, 10, {-1, 0}},           {31.99, -31.99, {0, -1}},
      {32, -32, {1, -1}},       {-32.5, -64, {-2, -2}},        {-64.01, 63.99, {-3, 1}},
      {-1000, 1000, {-32, 31}}, {1e300, -1e300, {kMax, kMin}}, {std::nan(""), -0.25, {0, -1}},
  };
  for (const Case& c : kCases) {
    EcoEntity e;
    e.X = c.x;
    e.Z = c.z;
    EXPECT_EQ(e.ChunkKey(), c.chunk) << "x " << c.x << " z " << c.z;
  }
}

TEST(EcoEntityTest, HasTagIsExact) {
  EcoEntity e;
  EXPECT_FALSE(e.HasTag("settlement"));
  e.Tags = std::vector<std::string>{};
  EXPECT_FALSE(e.HasTag("settlement"));
  e.Tags = std::vector<std::string>{"settlements", "Settlement", "village-1"};
  EXPECT_FALSE(e.HasTag("settlement"));
  EXPECT_TRUE(e.HasTag("village-1"));
}

}  // namespace
