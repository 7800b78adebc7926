// Call statistics: percentiles within the histogram's resolution, and
// failures counted by method and status.

#include "stats.h"

#include <gtest/gtest.h>

namespace fernmarch::bridge_sim {
namespace {

TEST(StatsTest, PercentilesLieWithinTheBucketWidth) {
  LatencyHistogram histogram;
  // An empty histogram answers 0 rather than failing.
  EXPECT_EQ(histogram.PercentileMs(0.5), 0);
  // 1 to 1000 microseconds, once each.
  for (int us = 1; us <= 1000; ++us) histogram.Add(std::chrono::microseconds(us));
  // Sample 500 of 1000 is 500 microseconds, or 0.5 ms. The tolerance is 4% of the expected value,
  // so it grows with the latency.
  EXPECT_NEAR(histogram.PercentileMs(0.5), 0.5, 0.5 * 0.04);
  EXPECT_NEAR(histogram.PercentileMs(0.99), 0.99, 0.99 * 0.04);
  EXPECT_NEAR(histogram.PercentileMs(1.0), 1.0, 0.04);
  // A slow outlier moves p99 of 100 samples only when it is the 99th.
  LatencyHistogram skewed;
  // With 98 fast samples and two slow ones, the 99th in order is the first of 3 seconds, so p99
  // jumps to 3000 ms while the median stays at 2 ms.
  for (int i = 0; i < 98; ++i) skewed.Add(std::chrono::milliseconds(2));
  skewed.Add(std::chrono::seconds(3));
  skewed.Add(std::chrono::seconds(3));
  EXPECT_NEAR(skewed.PercentileMs(0.5), 2, 0.08);
  EXPECT_NEAR(skewed.PercentileMs(0.99), 3000, 120);
}

TEST(StatsTest, FailuresAreCountedByMethodAndStatus) {
  Stats stats;
  const auto ms = std::chrono::milliseconds(1);
  stats.Record(Method::kHeartbeat, grpc::StatusCode::OK, ms);
  stats.Record(Method::kSyncSettlements, grpc::StatusCode::UNIMPLEMENTED, ms);
  stats.Record(Method::kSyncSettlements, grpc::StatusCode::UNIMPLEMENTED, ms);
  stats.Record(Method::kHandshake, grpc::StatusCode::UNAVAILABLE, ms);
  EXPECT_EQ(stats.TotalCalls(), 4u);
  EXPECT_EQ(stats.Failures(), 3u);
  const std::vector<MethodStats> methods = stats.Snapshot();
  // Failures are keyed by status within a method, so the two equal records add up under one key;
  // at() throws if that key is missing.
  EXPECT_EQ(methods[static_cast<int>(Method::kSyncSettlements)].failures.at(
                grpc::StatusCode::UNIMPLEMENTED),
            2u);
  const std::string table = stats.Table(2.0);
  EXPECT_NE(table.find("UNAVAILABLE 1"), std::string::npos) << table;
  EXPECT_NE(table.find("UNIMPLEMENTED 2"), std::string::npos) << table;
  // The std::string on one side makes this a comparison of text, not of pointers.
  EXPECT_EQ(MethodName(Method::kEventStream), std::string("EventStream"));
}

}  // namespace
}  // namespace fernmarch::bridge_sim
