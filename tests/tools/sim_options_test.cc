// The simulator's command line: both flag spellings, defaults, and refusal
// of values that would make a run meaningless.

#include "sim_options.h"

#include <gtest/gtest.h>

namespace fernmarch::bridge_sim {
namespace {

TEST(SimOptionsTest, ParsesBothSpellingsAndKeepsDefaults) {
  // The list mixes a separate value, a value after "=", a single dash and a bare boolean;
  // --world-per-client must not take --quiet=false as its value. Seed, duration and world id are
  // left out to show their defaults.
  const auto options =
      SimOptions::Parse({"--addr", "127.0.0.1:6000", "--clients=3", "-ticks", "40", "--speed=2.5",
                         "--tick-ms", "0", "--world-per-client", "--quiet=false"});
  ASSERT_TRUE(options.ok()) << options.status().message();
  EXPECT_EQ(options->address, "127.0.0.1:6000");
  EXPECT_EQ(options->clients, 3);
  EXPECT_EQ(options->ticks, 40);
  EXPECT_DOUBLE_EQ(options->speed, 2.5);
  EXPECT_EQ(options->tickInterval.count(), 0);
  EXPECT_TRUE(options->worldPerClient);
  EXPECT_FALSE(options->quiet);
  EXPECT_EQ(options->seed, 1u);
  EXPECT_DOUBLE_EQ(options->durationSeconds, 0);
  EXPECT_EQ(options->worldId, "fernmarch-sim");
}

TEST(SimOptionsTest, RefusesBadValues) {
  // Each inner list is a whole command line. "nan" parses as a number yet makes every ordered
  // comparison false, and 1e400 exceeds the range of a double. "--ticks" lacks its value, and
  // "--addr=" has an empty one.
  const std::vector<std::vector<std::string>> kBad = {
      {"--clients", "0"}, {"--ticks", "-1"},   {"--speed", "nan"},   {"--duration", "1e400"},
      {"--seed", "x"},    {"--nonsense", "1"}, {"--ticks"},          {"stray"},
      {"--quiet=maybe"},  {"--addr="},         {"--regions", "100"},
  };
  for (const auto& args : kBad) {
    EXPECT_FALSE(SimOptions::Parse(args).ok()) << args[0];
  }
}

}  // namespace
}  // namespace fernmarch::bridge_sim
