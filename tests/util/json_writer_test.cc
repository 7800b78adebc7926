#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fernmarch::util {
namespace {

TEST(JsonWriterTest, NestedContainersGetCommas) {
  JsonWriter w;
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
  EXPECT_EQ(w.str(), R"({"a":1,"list":["x",false,null,{}],"b":2.5})");
}

TEST(JsonWriterTest, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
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
      {NAN, "null"},
      {INFINITY, "null"},
  };
  for (const auto& c : kCases) EXPECT_EQ(JsonWriter::FormatDouble(c.in), c.want) << c.want;
  // 32-bit values keep 32-bit precision instead of showing widening noise.
  EXPECT_EQ(JsonWriter::FormatFloat(0.1f), "0.1");
  EXPECT_EQ(JsonWriter::FormatDouble(0.1f), "0.10000000149011612");
}

TEST(JsonWriterTest, StringEscapes) {
  EXPECT_EQ(JsonWriter::Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(JsonWriter::Quote("<b>&"), R"("\u003cb\u003e\u0026")");
  EXPECT_EQ(JsonWriter::Quote("\n\t\x01"), R"("\n\t\u0001")");
  EXPECT_EQ(JsonWriter::Quote("\xff"), R"("\ufffd")");
  EXPECT_EQ(JsonWriter::Quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(JsonWriter::Quote("\xc3\xa9"), "\"\xc3\xa9\"");
}

}  // namespace
}  // namespace fernmarch::util
