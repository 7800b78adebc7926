/*
 * Feeds JSON texts to ParseRegistrationData and checks either the fields it fills or the error
 * message it gives. Two tables drive the tests: one of accepted documents with the expected
 * fields, one of refused documents with a fragment of the message. Two helpers build deeply nested
 * input for both sides of the parser's depth limit. The cases share no state, so rows can be added
 * or reordered freely.
 */
#include "bridge/registration_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using fernmarch::bridge::ParseRegistrationData;
using fernmarch::bridge::RegistrationData;
using ::testing::HasSubstr;

// Nested(2, "1") gives [[1]]. An empty inner text leaves just the balanced brackets, which is
// still valid JSON.
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// {"a":{"a":...{"a":1}...}} with `depth` objects.
std::string NestedObjects(int depth) {
  std::string json;
  for (int i = 0; i < depth; ++i) json += R"({"a":)";
  // The innermost value is a number, so a depth of 2 gives {"a":{"a":1}}.
  json += "1";
  json += std::string(depth, '}');
  return json;
}

TEST(RegistrationDataTest, ReadsTheDocument) {
  struct Case {
    const char* name;
    std::string json;
    RegistrationData want;
  };
  // Absent keys and nulls both leave a field at its default, which is why the expected rows spell
  // out empty strings and zeros. Key case is folded before repeats are resolved: "UUID" after
  // "uuid" counts as a repeat and wins.
  const Case kCases[] = {
      {"every key",
       R"({"uuid":"u-1","species_id":"game:hare","vs_entity_code":"hare-male","x":1.5,"y":-2,"z":3e2})",
       {"u-1", "game:hare", "hare-male", 1.5, -2, 300}},
      {"keys in any letter case",
       R"({"UUID":"u-2","Species_ID":"s","VS_ENTITY_CODE":"c","X":1,"Y":2,"Z":3})",
       {"u-2", "s", "c", 1, 2, 3}},
      {"missing keys leave empty strings and zeros", R"({"uuid":"u-3"})", {"u-3", "", "", 0, 0, 0}},
      {"empty object", "{}", {}},
      {"null leaves the field alone", R"({"uuid":null,"x":null,"y":4})", {"", "", "", 0, 4, 0}},
      {"other keys are ignored whatever they hold",
       R"({"uuid":"u-4","extra":{"x":"no","uuid":7},"list":[1,{"z":"no"}],"flag":true,"n":-1e300})"
       "",
       {"u-4", "", "", 0, 0, 0}},
      {"the last of repeated keys wins",
       R"({"uuid":"first","UUID":"second","x":1,"x":2})",
       {"second", "", "", 2, 0, 0}},
      {"integers beyond 64 bits are read as numbers",
       R"({"x":123456789012345678901234567890})",
       {"", "", "", 1.2345678901234568e29, 0, 0}},
      {"deep nesting under an ignored key",
       R"({"deep":)" + Nested(9000, "1") + R"(,"uuid":"u-5"})",
       {"u-5", "", "", 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRegistrationData(c.json);
    // ASSERT rather than EXPECT, because the lines below dereference the result; a failure here
    // ends the test, later cases included.
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed->uuid, c.want.uuid);
    EXPECT_EQ(parsed->speciesID, c.want.speciesID);
    EXPECT_EQ(parsed->vsEntityCode, c.want.vsEntityCode);
    EXPECT_DOUBLE_EQ(parsed->x, c.want.x);
    EXPECT_DOUBLE_EQ(parsed->y, c.want.y);
    EXPECT_DOUBLE_EQ(parsed->z, c.want.z);
  }
}

TEST(RegistrationDataTest, RefusesWhatIsNotARegistrationDocument) {
  struct Case {
    const char* name;
    std::string json;
    const char* wantMessage;
  };
  // The nesting rows differ by where the depth arises. 9000 arrays under an ignored key pass in
  // the test above, while 10001 are refused for depth. A top-level array a million deep is refused
  // for being an array.
  const Case kCases[] = {
      {"not JSON", "not json", "syntax error"},
      {"truncated", R"({"uuid":"u")", "syntax error"},
      {"trailing text", R"({"uuid":"u"} x)", "syntax error"},
      {"an array", R"([{"uuid":"u"}])", "cannot unmarshal array"},
      {"a string", R"("u")", "cannot unmarshal string"},
      {"null", "null", "cannot unmarshal null"},
      {"number for uuid", R"({"uuid":42})", R"(cannot unmarshal number into field "uuid")"},
      {"bool for species", R"({"species_id":true})", R"(field "species_id" of type string)"},
      {"string for x", R"({"x":"12"})", R"(cannot unmarshal string into field "x" of type number)"},
      {"object for y", R"({"y":{"v":1}})", R"(cannot unmarshal object into field "y")"},
      {"array for code", R"({"vs_entity_code":["a"]})", R"(cannot unmarshal array)"},
      {"overflowing position", R"({"uuid":"u","x":1e400})", "1e400"},
      {"overflowing negative position", R"({"z":-1e999})", "-1e999"},
      // Numbers are read as they are parsed, so this holds for every key.
      {"overflowing number under an ignored key", R"({"n":1e400})", "1e400"},
      {"invalid UTF-8 in a string", "{\"uuid\":\"\xff\"}", "invalid"},
      {"nesting beyond the limit", R"({"deep":)" + Nested(10001, "1") + "}", "max depth"},
      {"nesting far beyond the limit", Nested(1000000, ""), "cannot unmarshal array"},
      {"deep object nesting", NestedObjects(20000), "max depth"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseRegistrationData(c.json);
    ASSERT_FALSE(parsed.ok());
    // Matching a fragment leaves the rest of the wording free to change.
    EXPECT_THAT(parsed.status().message(), HasSubstr(c.wantMessage));
  }
}

}  // namespace
