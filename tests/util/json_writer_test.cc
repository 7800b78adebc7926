/*
 * Drives a JSON writer whose calls chain from the first Begin to Finish, which yields either the
 * whole text or an error. A number that JSON cannot express does not break the chain: the error
 * waits in status() until Finish reports it and leaves the writer ready for new text. The static
 * formatters for numbers and strings are checked alone, and keys and refused numbers then through
 * the writer too.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fernmarch::util {
namespace {

TEST(JsonWriterTest, NestedContainersGetCommas) {
  JsonWriter w;
  // Covers the places where no comma may stand: after a key, before a first element and inside an
  // empty object.
  w.BeginObject()
      .Key("a")
      .Int(1)
      .Key("list")
      .BeginArray()
      .String("x")
      .Bool(false)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("b")
      .Double(2.5)
      .EndObject();
  const StatusOr<std::string> text = w.Finish();
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_EQ(*text, R"({"a":1,"list":["x",false,null,{}],"b":2.5})");
}

TEST(JsonWriterTest, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Plain digits run from 1e-6 up to below 1e21. Outside that range the exponent is not padded, so
  // 1e-7 is written where the FormatFloat of util/format.h gives 1e-07. Negative zero keeps its
  // sign.
  const Case kCases[] = {
      {0, "0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {123.456, "123.456"},
      {-1.5e-10, "-1.5e-10"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) {
    const StatusOr<std::string> text = JsonWriter::FormatDouble(c.in);
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
  }
  // 32-bit values keep 32-bit precision instead of showing widening noise.
  struct FloatCase {
    float in;
    const char* want;
  };
  const FloatCase kFloatCases[] = {
      {0.1f, "0.1"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.1754944e-38f, "1.1754944e-38"},
  };
  for (const auto& c : kFloatCases) {
    const StatusOr<std::string> text = JsonWriter::FormatFloat(c.in);
    ASSERT_TRUE(text.ok()) << c.want;
    EXPECT_EQ(*text, c.want);
  }
  // The double formatter needs 17 digits here, because the widened 0.1f is a different double from
  // 0.1.
  EXPECT_EQ(*JsonWriter::FormatDouble(0.1f), "0.10000000149011612");
}

TEST(JsonWriterTest, NonFiniteNumbersAreRefused) {
  for (double value : {NAN, INFINITY, -INFINITY}) {
    SCOPED_TRACE(value);
    const StatusOr<std::string> single = JsonWriter::FormatDouble(value);
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.status().code(), StatusCode::kInvalidArgument);
    EXPECT_FALSE(JsonWriter::FormatFloat(static_cast<float>(value)).ok());

    JsonWriter w;
    // Valid calls after the refused values must not clear the error.
    w.BeginArray().Int(1).Double(value).Float(static_cast<float>(value)).Int(2).EndArray();
    EXPECT_EQ(w.status().code(), StatusCode::kInvalidArgument);
    const StatusOr<std::string> text = w.Finish();
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.status().message().find("unsupported value"), std::string::npos);
    // Finish leaves the writer empty and ready again.
    EXPECT_TRUE(w.status().ok());
    EXPECT_EQ(*w.BeginArray().EndArray().Finish(), "[]");
  }
}

TEST(JsonWriterTest, StringEscapes) {
  EXPECT_EQ(JsonWriter::Quote("a\"b\\c"), R"("a\"b\\c")");
  // QuoteJson in util/format.h leaves these three characters as they are; this function escapes
  // them.
  EXPECT_EQ(JsonWriter::Quote("<b>&"), R"("\u003cb\u003e\u0026")");
  EXPECT_EQ(JsonWriter::Quote("\n\t\x01"), R"("\n\t\u0001")");
  EXPECT_EQ(JsonWriter::Quote("\xff"), R"("\ufffd")");
  EXPECT_EQ(JsonWriter::Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(JsonWriter::Quote("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(JsonWriter::Quote("\b\f\x7f"), "\"\\u0008\\u000c\x7f\"");
  // One U+FFFD stands for each undecodable byte, not for the whole broken sequence.
  EXPECT_EQ(JsonWriter::Quote("\xe2\x80"), R"("\ufffd\ufffd")");             // truncated sequence
  EXPECT_EQ(JsonWriter::Quote("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")");   // surrogate half
  EXPECT_EQ(JsonWriter::Quote("\xf0\x9f\x90\xba"), "\"\xf0\x9f\x90\xba\"");  // emoji kept
  // Keys are escaped like values.
  JsonWriter w;
  w.BeginObject().Key("<k>").String("v").EndObject();
  EXPECT_EQ(*w.Finish(), R"({"\u003ck\u003e":"v"})");
}

}  // namespace
}  // namespace fernmarch::util
