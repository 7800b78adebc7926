/*
 * Runs a table of argument lists through ParseFlags and checks the outcome, the error text and,
 * for a run, the parsed values, then checks the help text that Usage returns. A row builds its
 * expected flags from a default Flags and changes just the fields its arguments touch, so the
 * table does not pin the default numbers. Those are pinned as text in the usage test.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernmarch::app {
namespace {

using Outcome = FlagParse::Outcome;

struct Case {
  const char* name;
  std::vector<std::string> args;
  Outcome outcome;
  // Compared only when the outcome is kRun; help and error rows pass Flags{} to fill the position
  // before the error text.
  Flags want;
  // Rows that omit this still check it: a run or help result must carry an empty message.
  const char* error = "";
};

// The callable must take Flags& for its changes to reach f; one taking Flags by value would
// compile and leave the defaults.
Flags With(auto&& change) {
  Flags f;
  change(f);
  return f;
}

TEST(ParseFlagsTest, Table) {
  const Case kCases[] = {
      {"defaults", {}, Outcome::kRun, Flags{}},
      {"one dash, separate value", {"-port", "6000"}, Outcome::kRun, With([](Flags& f) {
         f.port = 6000;
       })},
      {"two dashes, equals", {"--web-port=9000"}, Outcome::kRun, With([](Flags& f) {
         f.webPort = 9000;
       })},
      {"bare booleans", {"--no-web", "-test-species"}, Outcome::kRun, With([](Flags& f) {
         f.noWeb = f.testSpecies = true;
       })},
      {"boolean false", {"-no-web=false", "--test-species=true"}, Outcome::kRun, With([](Flags& f) {
         // The explicit false for -no-web lands on the default, so only the other flag differs.
         f.testSpecies = true;
       })},
      {"later false overrides earlier true",
       {"-no-web", "--no-web=false", "-test-species=true", "-test-species=false"},
       Outcome::kRun,
       Flags{}},
      {"boolean does not take the next argument",
       {"-no-web", "false", "-port", "1"},
       Outcome::kRun,
       With([](Flags& f) { f.noWeb = true; })},
      {"strings", {"-db", "postgres://x", "--auth=se=cret"}, Outcome::kRun, With([](Flags& f) {
         f.db = "postgres://x";
         // The first equals sign splits name from value and later ones belong to the value:
         // --auth=se=cret gives se=cret.
         f.auth = "se=cret";
       })},
      {"empty string value", {"-auth="}, Outcome::kRun, Flags{}},
      {"stops at first non-flag",
       {"-port", "1", "serve", "-port", "2"},
       Outcome::kRun,
       With([](Flags& f) { f.port = 1; })},
      {"stops after double dash", {"--", "-port", "2"}, Outcome::kRun, Flags{}},
      {"value that looks like a flag", {"-auth", "-x"}, Outcome::kRun, With([](Flags& f) {
         // A flag that needs a value takes the next argument whatever it looks like, so -x is not
         // reported as an undefined flag.
         f.auth = "-x";
       })},
      {"hex integer", {"-port=0x10"}, Outcome::kRun, With([](Flags& f) { f.port = 16; })},
      {"operations flags",
       {"--metrics-open", "-summary-interval", "5", "-web-port=1"},
       Outcome::kRun,
       With([](Flags& f) {
         f.metricsOpen = true;
         f.summaryInterval = 5;
         f.webPort = 1;
       })},
      {"summary off", {"-summary-interval=0"}, Outcome::kRun, With([](Flags& f) {
         // Zero is a real value here, distinct from leaving the flag out, which gives the 60 shown
         // in the usage text.
         f.summaryInterval = 0;
       })},
      {"bounds",
       {"-max-creatures=1000", "--max-event-streams", "4"},
       Outcome::kRun,
       With([](Flags& f) {
         f.maxCreatures = 1000;
         f.maxEventStreams = 4;
       })},
      {"help short", {"-h"}, Outcome::kHelp, Flags{}},
      {"help long", {"--help"}, Outcome::kHelp, Flags{}},
      {"unknown flag",
       {"-bogus"},
       Outcome::kError,
       Flags{},
       "flag provided but not defined: -bogus"},
      {"bad integer",
       {"--port", "abc"},
       Outcome::kError,
       Flags{},
       "invalid value \"abc\" for flag -port: parse error"},
      {"integer overflow",
       {"-port=99999999999"},
       Outcome::kError,
       Flags{},
       "invalid value \"99999999999\" for flag -port: parse error"},
      {"bad boolean",
       {"-no-web=maybe"},
       Outcome::kError,
       Flags{},
       "invalid boolean value \"maybe\" for -no-web: parse error"},
      {"missing value", {"-db"}, Outcome::kError, Flags{}, "flag needs an argument: -db"},
      {"three dashes", {"---port=1"}, Outcome::kError, Flags{}, "bad flag syntax: ---port=1"},
  };
  for (const auto& c : kCases) {
    // Adds the row name to each failure message, since the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    FlagParse got = ParseFlags(c.args);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.error, c.error);
    if (c.outcome != Outcome::kRun) continue;
    // Fields are compared one by one, so a new flag needs its own line here or a wrong value
    // passes unnoticed.
    EXPECT_EQ(got.flags.port, c.want.port);
    EXPECT_EQ(got.flags.webPort, c.want.webPort);
    EXPECT_EQ(got.flags.noWeb, c.want.noWeb);
    EXPECT_EQ(got.flags.db, c.want.db);
    EXPECT_EQ(got.flags.testSpecies, c.want.testSpecies);
    EXPECT_EQ(got.flags.auth, c.want.auth);
    EXPECT_EQ(got.flags.metricsOpen, c.want.metricsOpen);
    EXPECT_EQ(got.flags.summaryInterval, c.want.summaryInterval);
    EXPECT_EQ(got.flags.maxCreatures, c.want.maxCreatures);
    EXPECT_EQ(got.flags.maxEventStreams, c.want.maxEventStreams);
  }
}

TEST(UsageTest, ListsEveryFlagWithHelpAndDefault) {
  const std::string usage = Usage();
  // Each text spans the flag line and its help line, which ties the two together. "-port int" also
  // occurs inside "-web-port int", and the help that follows tells them apart. Order is not
  // checked, and a new flag needs its own entry.
  for (const char* text :
       {"-port int\n    \tgRPC listen port (default 50051)",
        "-web-port int\n    \tWeb UI listen port (default 8080)",
        "-no-web\n    \tDisable web UI server",
        "-db string\n    \tPostgreSQL connection string (empty = in-memory only)",
        "-test-species\n    \tRegister built-in test prey/predator species",
        "-auth string\n    \tPassword for web UI auth (empty = no auth)",
        "-metrics-open\n    \tServe /metrics without the web UI login",
        "-summary-interval int\n    \tSeconds between status summary lines while the bridge is "
        "active (0 = none) (default 60)",
        "-max-creatures int\n    \tMost creatures held before births and spawns stop (default "
        "250000)",
        "-max-event-streams int\n    \tMost event streams open at once (default 256)"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace fernmarch::app
