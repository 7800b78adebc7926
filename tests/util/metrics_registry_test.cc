/*
 * Checks a registry that writes counters, gauges, histograms and callback values in the Prometheus
 * text format. The Add methods return references through which the metrics are updated, and
 * Exposition writes the values they have when it is called. A family holds one metric for each set
 * of label values, which WithLabels finds or creates. Wrong registration or use ends the process,
 * while unusual values such as NaN are spelt out or ignored. The last test reads figures of the
 * running process and needs no registry.
 */
#include "util/metrics_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "util/process_stats.h"

namespace fernmarch::util {
namespace {

TEST(MetricsRegistryTest, WritesEachKindWithHelpTypeAndSamples) {
  MetricsRegistry registry;
  registry.AddCounter("jobs_total", "Jobs done.").Increment(3);
  registry.AddGauge("queue_depth", "Jobs waiting.").Set(-2.5);
  Histogram& latency = registry.AddHistogram("job_seconds", "Job time.", {0.1, 1});
  latency.Observe(0.1);  // on a bound: counts in that bucket
  latency.Observe(0.5);
  latency.Observe(7);
  // A callback metric stores no number; the text shows what the function returns.
  registry.AddCallback("store_size", "Records held.", MetricsRegistry::CallbackType::kGauge,
                       [] { return 42.0; });

  // Metrics appear in the order they were added, so job_seconds follows queue_depth. Buckets are
  // cumulative: 0.1 counts under le="0.1", 0.5 raises the next to 2, and 7 shows up only under
  // +Inf. The sum is 0.1 + 0.5 + 7 = 7.6.
  EXPECT_EQ(registry.Exposition(),
            "# HELP jobs_total Jobs done.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total 3\n"
            "# HELP queue_depth Jobs waiting.\n"
            "# TYPE queue_depth gauge\n"
            "queue_depth -2.5\n"
            "# HELP job_seconds Job time.\n"
            "# TYPE job_seconds histogram\n"
            "job_seconds_bucket{le=\"0.1\"} 1\n"
            "job_seconds_bucket{le=\"1\"} 2\n"
            "job_seconds_bucket{le=\"+Inf\"} 3\n"
            "job_seconds_sum 7.6\n"
            "job_seconds_count 3\n"
            "# HELP store_size Records held.\n"
            "# TYPE store_size gauge\n"
            "store_size 42\n");
}

TEST(MetricsRegistryTest, LabelledFamiliesSortByValuesAndEscape) {
  MetricsRegistry registry;
  CounterFamily& calls =
      registry.AddCounterFamily("calls_total", "Calls.\nBy \\ method.", {"method", "code"});
  calls.WithLabels({"b", "OK"}).Increment();
  // Holds the three characters that need escaping in a label value: quote, backslash and newline.
  // Created second, it is still written first, because samples are sorted by label value.
  calls.WithLabels({"a\"x\\y\nz", "OK"}).Increment(2);
  calls.WithLabels({"b", "OK"}).Increment();  // the same counter again
  // The histogram adds le after the family's own labels. The observed 2 lies above the only bound,
  // so it counts under +Inf alone.
  HistogramFamily& seconds = registry.AddHistogramFamily("call_seconds", "Time.", {"method"}, {1});
  seconds.WithLabels({"a"}).Observe(2);

  EXPECT_EQ(registry.Exposition(),
            "# HELP calls_total Calls.\\nBy \\\\ method.\n"
            "# TYPE calls_total counter\n"
            "calls_total{method=\"a\\\"x\\\\y\\nz\",code=\"OK\"} 2\n"
            "calls_total{method=\"b\",code=\"OK\"} 2\n"
            "# HELP call_seconds Time.\n"
            "# TYPE call_seconds histogram\n"
            "call_seconds_bucket{method=\"a\",le=\"1\"} 0\n"
            "call_seconds_bucket{method=\"a\",le=\"+Inf\"} 1\n"
            "call_seconds_sum{method=\"a\"} 2\n"
            "call_seconds_count{method=\"a\"} 1\n");
}

TEST(MetricsRegistryTest, SpecialValuesUseTheFormatsSpelling) {
  MetricsRegistry registry;
  registry.AddGauge("nan_value", "x").Set(std::nan(""));
  registry.AddGauge("inf_value", "x").Set(std::numeric_limits<double>::infinity());
  registry.AddGauge("neg_inf_value", "x").Set(-std::numeric_limits<double>::infinity());
  registry.AddGauge("small_value", "x").Set(1e-7);
  Histogram& h = registry.AddHistogram("h", "x", {1});
  h.Observe(std::nan(""));  // ignored
  // The newline at the start of each search ties it to a sample line instead of the HELP or TYPE
  // line, and the one at the end makes sure the value is complete.
  const std::string text = registry.Exposition();
  EXPECT_NE(text.find("\nnan_value NaN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ninf_value +Inf\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nneg_inf_value -Inf\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nsmall_value 1e-07\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nh_count 0\n"), std::string::npos) << text;
}

TEST(MetricsRegistryTest, NameRules) {
  struct Case {
    const char* name;
    bool metric;
    bool label;
  };
  // Label names are stricter than metric names: no colon, no leading double underscore, and not
  // le, which histograms use for their bounds.
  constexpr Case kCases[] = {
      {"a", true, true},     {"_a1", true, true},
      {"a:b", true, false},  {"1a", false, false},
      {"", false, false},    {"a-b", false, false},
      {"le", true, false},   {"__x", true, false},
      {"a b", false, false}, {"fernmarch_ok_total", true, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MetricsRegistry::ValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(MetricsRegistry::ValidLabelName(c.name), c.label) << c.name;
  }
}

TEST(MetricsRegistryDeathTest, MisuseIsAProgrammingError) {
  // This style runs the test binary again for each death test instead of merely forking, which
  // matters where other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MetricsRegistry registry;
        registry.AddCounter("twice_total", "x");
        registry.AddGauge("twice_total", "x");
      },
      "registered twice");
  EXPECT_DEATH(
      {
        MetricsRegistry registry;
        registry.AddCounterFamily("c_total", "x", {"le"});
      },
      "invalid label name");
  // The number of values is checked when a metric is asked for, since only the names are known at
  // registration.
  EXPECT_DEATH(
      {
        MetricsRegistry registry;
        registry.AddCounterFamily("c_total", "x", {"a"}).WithLabels({"1", "2"});
      },
      "wrong number of label values");
  // Two equal bounds already break the rule, not just falling ones.
  EXPECT_DEATH({ Histogram h({1, 1}); }, "strictly increasing");
}

// Counters and histograms lose no update when many threads change them while
// the text is being written.
TEST(MetricsRegistryConcurrencyTest, UpdatesFromManyThreadsAreAllCounted) {
  MetricsRegistry registry;
  Counter& counter = registry.AddCounter("n_total", "x");
  Histogram& histogram = registry.AddHistogram("h", "x", {0.5});
  CounterFamily& family = registry.AddCounterFamily("f_total", "x", {"k"});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The copy of t is needed because the loop goes on changing it; the other captures may be
    // references, as the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      // Four threads share each label value, so creating the metric and counting on it are both
      // contended.
      Counter& mine = family.WithLabels({std::to_string(t % 2)});
      for (int i = 0; i < kEach; ++i) {
        counter.Increment();
        // Both values are exact in binary, so the sum does not depend on the order in which
        // threads add them.
        histogram.Observe(i % 2 == 0 ? 0.25 : 1.0);
        mine.Increment();
      }
    });
  }
  // Writes the text while the updates run; the figures are still moving, so only the presence of
  // the metric is checked.
  for (int i = 0; i < 20; ++i) {
    const std::string text = registry.Exposition();
    ASSERT_NE(text.find("h_count"), std::string::npos);
  }
  // Exact totals can be expected only once all threads have finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  const Histogram::Snapshot snapshot = histogram.Read();
  EXPECT_EQ(snapshot.count, uint64_t{kThreads} * kEach);
  // Half of the 160000 values are 0.25 and fall under the bound 0.5, which makes 80000.
  EXPECT_EQ(snapshot.cumulative[0], uint64_t{kThreads} * kEach / 2);
  // Each pair of steps adds 0.25 + 1.0, so 8 threads with 10000 pairs each reach 100000.
  EXPECT_DOUBLE_EQ(snapshot.sum, kThreads * (kEach / 2) * 1.25);
  EXPECT_EQ(family.WithLabels({"0"}).Value() + family.WithLabels({"1"}).Value(),
            uint64_t{kThreads} * kEach);
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  const auto stats = ProcessStats::Read();
  ASSERT_TRUE(stats.has_value());
  // The limits are loose on purpose of portability: over 1 MiB in memory, at least the three
  // standard descriptors, and a start time far too large to be seconds since boot.
  EXPECT_GT(stats->residentBytes, 1u << 20);
  EXPECT_GE(stats->virtualBytes, stats->residentBytes);
  EXPECT_GE(stats->openFds, 3u);
  EXPECT_GT(stats->startTimeSeconds, 1.6e9);
}

}  // namespace
}  // namespace fernmarch::util
