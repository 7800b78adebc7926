#include "util/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fernmarch::util {
namespace {

TEST(QuoteTest, EscapesQuotesControlsAndNonPrintables) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The nul case passes its length, 5, because a plain C string would end at the nul and lose the
  // x.
  const Case kCases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // valid UTF-8 kept
      {"bad\xff", R"("bad\xff")"},                       // invalid byte
      {"\xc3", R"("\xc3")"},                             // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong form of "/"
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF             // surrogate half
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},                // byte order mark
      {"\xf0\x9f\x90\xba", "\"\xf0\x9f\x90\xba\""},   // emoji kept
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(QuoteJsonTest, IsQuoteWhereThatIsJsonAndValidJsonEverywhere) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"patch-0003", R"("patch-0003")"},
      {"say \"hi\" \\ \n\t", R"("say \"hi\" \\ \n\t")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"\a\v", R"("\u0007\u000b")"},
      {"\b\f", R"("\b\f")"},
      {"<a & b>", R"("<a & b>")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\x7f", R"("\u007f")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\udb80\udc00")"},  // U+F0000, private use: a surrogate pair
  };
  for (const auto& c : kCases) {
    const std::string quoted = QuoteJson(c.in);
    EXPECT_EQ(quoted, c.want) << c.want;
    // Asks a real parser as well, so a wanted text that is not valid JSON cannot pass unnoticed.
    EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
  }
}

TEST(FormatFloatTest, ShortestDigitsWithExponentFormOutsideTheUsualRange) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits hold from 0.0001 up to below 1e6; beyond that the exponent has a sign and at
  // least two digits, as in 1e-05.
  const Case kCases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
  }
  // Widened to double, 0.1f is no longer the double nearest to 0.1, so a float needs its own
  // function to print this short.
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
}

TEST(ListTest, BracketsAndBlanks) {
  EXPECT_EQ(List(std::vector<std::string>{}), "[]");
  EXPECT_EQ(List(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(List(std::vector<int>{1, 2}), "[1 2]");
  // A vector<bool> hands out proxy objects instead of bool references, which List must still print
  // as words.
  EXPECT_EQ(List(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(Bool(true), "true");
}

}  // namespace
}  // namespace fernmarch::util
