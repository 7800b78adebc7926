/*
 * Checks how measurements become habitat bands, how bands become text and back, and how alike two
 * types are. A type is three band numbers, for temperature, rainfall and vegetation, judged
 * independently of one another. Text from a valid type parses back to the same type, while bad
 * text falls back to band 0, so a parsed 0 does not prove that its word was there.
 */
#include "simulation/habitat_type.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace fernmarch::simulation {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The temperature limits are 0, 10, 22 and 35, so 9.99f is band 1 and 10 is band 2. NaN lands in
// the top band of its own measurement and leaves the other two alone.
TEST(HabitatTypeTest, ClassifyPutsEachBoundaryInTheUpperBand) {
  struct Case {
    float temperature, rainfall, vegetation;
    HabitatType want;
  };
  // Boundaries are single-precision constants: 0.45f, 0.7f and 0.65f lie just
  // below their decimal values, so double-precision comparisons would put
  // them in the lower band.
  const Case kCases[] = {
      {0, 0.2f, 0.15f, {1, 1, 1}},      {-0.01f, 0.19f, 0.14f, {0, 0, 0}},
      {35, 0.7f, 0.65f, {4, 3, 3}},     {9.99f, 0.4499f, 0.3999f, {1, 1, 1}},
      {10, 0.45f, 0.4f, {2, 2, 2}},     {21.99f, 0.6999f, 0.6499f, {2, 2, 2}},
      {22, 0.7f, 0.65f, {3, 3, 3}},     {34.99f, 0.1f, 0.5f, {3, 0, 2}},
      {-kInf, -kInf, -kInf, {0, 0, 0}}, {kInf, kInf, kInf, {4, 3, 3}},
      {kNaN, kNaN, kNaN, {4, 3, 3}},  // NaN fails every test.
      {kNaN, 0.5f, 0.1f, {4, 2, 0}},    {12, kNaN, 0.1f, {2, 3, 0}},
      {-5, 0.1f, kNaN, {0, 0, 3}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ClassifyHabitat(c.temperature, c.rainfall, c.vegetation), c.want)
        << c.temperature << " " << c.rainfall << " " << c.vegetation << " want " << c.want.String();
  }
}

// The last row uses numbers just outside each range, which read as "unknown" part by part instead
// of failing.
TEST(HabitatTypeTest, StringJoinsTheBandWords) {
  struct Case {
    HabitatType type;
    std::string want;
  };
  const Case kCases[] = {
      {{0, 0, 0}, "frozen-arid-barren"}, {{2, 2, 3}, "temperate-moderate-forest"},
      {{1, 1, 1}, "cold-dry-grass"},     {{3, 3, 2}, "warm-wet-shrub"},
      {{4, 3, 3}, "hot-wet-forest"},     {{5, -1, 4}, "unknown-unknown-unknown"},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.type.String(), c.want);
}

TEST(HabitatTypeTest, ParseReadsBackEveryValidType) {
  for (int t = 0; t <= 4; ++t) {
    for (int r = 0; r <= 3; ++r) {
      for (int v = 0; v <= 3; ++v) {
        const HabitatType type{t, r, v};
        EXPECT_EQ(ParseHabitatType(type.String()), type) << type.String();
      }
    }
  }
}

// Text is cut at the first two hyphens. With fewer than three parts the whole type is zero, even
// if the first word is known; with three, each part is looked up alone, so "hot--forest" keeps 4
// and 3 around a middle 0.
TEST(HabitatTypeTest, ParseOfMalformedTextFallsBackToBandZero) {
  struct Case {
    std::string text;
    HabitatType want;
  };
  const Case kCases[] = {
      {"", {0, 0, 0}},
      {"hot", {0, 0, 0}},
      {"hot-wet", {0, 0, 0}},           // Two parts.
      {"hot-wet-forest-x", {4, 3, 0}},  // Third part "forest-x".
      {"Hot-wet-forest", {0, 3, 3}},    // Case-sensitive.
      {"hot-WET-forest", {4, 0, 3}},
      {"hot--forest", {4, 0, 3}},
      {"-wet-forest", {0, 3, 3}},
      {"hot-wet-", {4, 3, 0}},
      {"--", {0, 0, 0}},
      {"hot-wet-forest ", {4, 3, 0}},
      {" hot-wet-forest", {0, 3, 3}},
      {"warm-forest-wet", {3, 0, 0}},  // Words of the wrong band.
      {"cold-dry-grass", {1, 1, 1}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ParseHabitatType(c.text), c.want) << '"' << c.text << '"';
}

// The result is the share of equal bands; how far apart they are does not count. {1, 0, 3} and {1,
// 3, 0} agree in one of three, giving 1/3.
TEST(HabitatTypeTest, SimilarityCountsDifferingBands) {
  struct Case {
    HabitatType a, b;
    double want;
  };
  const Case kCases[] = {
      {{2, 2, 3}, {2, 2, 3}, 1.0}, {{2, 2, 3}, {2, 2, 2}, 2.0 / 3}, {{2, 2, 3}, {3, 2, 2}, 1.0 / 3},
      {{0, 0, 0}, {4, 3, 3}, 0.0}, {{1, 0, 3}, {1, 3, 0}, 1.0 / 3}, {{4, 1, 2}, {0, 1, 2}, 2.0 / 3},
  };
  for (const Case& c : kCases) {
    EXPECT_DOUBLE_EQ(c.a.Similarity(c.b), c.want);
    EXPECT_DOUBLE_EQ(c.b.Similarity(c.a), c.want);
  }
}

}  // namespace
}  // namespace fernmarch::simulation
