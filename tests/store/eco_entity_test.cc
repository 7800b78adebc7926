/*
 * Checks the parts of EcoEntity that carry logic: the chunk worked out from X and Z, the exact
 * match of tags, and BoxedOptional, which must be interchangeable with std::optional. The checks
 * run on single values, with no store involved.
 */
#include "store/eco_entity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using fernmarch::store::BoxedOptional;
using fernmarch::store::EcoEntity;
using fernmarch::store::HomeData;

TEST(EcoEntityTest, ChunkKeyRoundsTowardsMinusInfinity) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  struct Case {
    double x;
    double z;
    std::pair<int32_t, int32_t> chunk;
  };
  // A chunk is 32 wide: -32.5 / 32 is about -1.02, which floors to -2 where truncation would give
  // -1. Results beyond int32_t clamp to its limits, and NaN gives chunk 0.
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

// A boxed home behaves as std::optional<HomeData> would: present-but-default
// is not absent, copies are deep whichever side holds a value, and a
// moved-from box is empty.
TEST(EcoEntityTest, BoxedOptionalActsAsAnOptional) {
  using Box = BoxedOptional<HomeData>;
  const HomeData den{1, 2, 3, "den", 4, "mate", "active", "small"};
  EXPECT_EQ(Box(), std::nullopt);
  EXPECT_NE(Box(HomeData{}), Box());
  EXPECT_EQ(Box(HomeData{}), HomeData{});
  EXPECT_EQ(Box(std::optional<HomeData>(den)), den);
  EXPECT_EQ(Box(std::optional<HomeData>()), Box());
  EXPECT_NE(Box(den), Box(HomeData{}));

  struct Case {
    const char* name;
    Box target;
    Box source;
  };
  Case cases[] = {
      {"absent from absent", Box(), Box()},
      {"absent from present", Box(), Box(den)},
      {"present from absent", Box(den), Box()},
      {"present from present", Box(HomeData{}), Box(den)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the assignment and held apart from both boxes, so the change to the source
    // further down can't alter what the target is compared with.
    const std::optional<HomeData> want = c.source;
    c.target = c.source;
    EXPECT_EQ(std::optional<HomeData>(c.target), want);
    if (c.source.has_value()) {
      c.source->State = "abandoned";
      EXPECT_EQ(c.target->State, "active");
    }
    Box moved = std::move(c.target);
    EXPECT_EQ(std::optional<HomeData>(moved), want);
    EXPECT_FALSE(c.target.has_value());  // NOLINT(bugprone-use-after-move)
  }

  Box self(den);
  const Box& alias = self;
  // Source and target are the same box here. An assignment that dropped the old value before
  // reading the source would lose den.
  self = alias;
  EXPECT_EQ(self, den);
  // emplace on a full box replaces the value with a default one instead of keeping den's fields.
  EXPECT_EQ(self.emplace().State, "");
  EXPECT_EQ(self, HomeData{});
  self.reset();
  EXPECT_FALSE(self);
}

}  // namespace
