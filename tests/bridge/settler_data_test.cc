/*
 * Checks the parsing of settler addon JSON from two sides. A table of hand-written documents fixes
 * which texts are accepted and which name results, and a round trip through ToJson then compares
 * all four strings.
 */
#include "bridge/settler_data.h"

#include <gtest/gtest.h>

#include <string>

namespace fernmarch::bridge {
namespace {

TEST(SettlerDataTest, ReadsTheFourStringsLikeAJsonRecord) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    // Compared only when parsing succeeds, so rows that expect failure leave it empty.
    std::string wantName;
  };
  // The two nesting rows bracket the depth limit without fixing it: 100 arrays under an unknown
  // key must parse, 20000 must fail.
  const Case kCases[] = {
      {"the generator's form", R"({"name":"Bran","role":"farmer","villageId":"v","gender":"male"})",
       true, "Bran"},
      {"keys in any letter case", R"({"NaMe":"Cara"})", true, "Cara"},
      {"the last of a repeated key", R"({"name":"a","name":"b"})", true, "b"},
      {"a missing name", R"({"role":"farmer"})", true, ""},
      {"a null name", R"({"name":null})", true, ""},
      {"unknown keys of any kind", R"({"hp":[1,{"name":5}],"x":{"name":7},"name":"Dain"})", true,
       "Dain"},
      {"a number as name", R"({"name":7})", false, ""},
      {"an object as gender", R"({"name":"a","gender":{}})", false, ""},
      {"an array document", R"(["name"])", false, ""},
      {"a null document", "null", false, ""},
      {"empty text", "", false, ""},
      {"broken text", R"({"name":"a")", false, ""},
      {"trailing text", R"({"name":"a"} x)", false, ""},
      {"too deep", std::string(20000, '[') + std::string(20000, ']'), false, ""},
      {"deep but within bounds under an unknown key",
       R"({"k":)" + std::string(100, '[') + std::string(100, ']') + R"(,"name":"Finn"})", true,
       "Finn"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto data = ParseSettlerAddonData(c.json);
    EXPECT_EQ(data.ok(), c.ok);
    // EXPECT_EQ does not end the test, so this guard keeps a failed parse from being dereferenced.
    if (data.ok()) {
      EXPECT_EQ(data->Name, c.wantName);
    }
  }
}

TEST(SettlerDataTest, ReadsWhatTheGeneratorWrites) {
  // The quote, backslash and newline each need escaping in JSON, so writer and reader must agree
  // on escapes for the fields to match.
  const simulation::SettlerAddonData written{"Na\"me", "ro\\le", "v\n1", "female"};
  const auto read = ParseSettlerAddonData(written.ToJson());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Name, written.Name);
  EXPECT_EQ(read->Role, written.Role);
  EXPECT_EQ(read->VillageID, written.VillageID);
  EXPECT_EQ(read->Gender, written.Gender);
}

}  // namespace
}  // namespace fernmarch::bridge
