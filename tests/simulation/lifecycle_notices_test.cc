/*
 * Exercises two bounded queues that collect births and deaths until a consumer drains both at
 * once. A drained batch belongs to the caller, who may hand its births back; they rejoin ahead of
 * births queued meanwhile, so arrival order survives the round trip. Each test builds its own
 * queues, so no state passes between tests.
 */
#include "simulation/lifecycle_notices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernmarch::simulation {
namespace {

std::vector<std::string> UUIDs(const std::vector<LifecycleNotices::Notice>& notices) {
  std::vector<std::string> uuids;
  for (const LifecycleNotices::Notice& notice : notices) uuids.push_back(notice.uuid);
  return uuids;
}

TEST(LifecycleNoticesTest, EachNoticeIsTakenOnce) {
  LifecycleNotices notices;
  notices.AddBirth("b1", {1, 2});
  notices.AddDeath("d1", {-3, 4});
  notices.AddBirth("b2", {1, 2});

  LifecycleNotices::Batch batch = notices.TakeAll();
  EXPECT_THAT(UUIDs(batch.births), ::testing::ElementsAre("b1", "b2"));
  ASSERT_EQ(batch.deaths.size(), 1u);
  EXPECT_EQ(batch.deaths[0].chunk, (ChunkPos{-3, 4}));
  EXPECT_TRUE(notices.TakeAll().births.empty());
  EXPECT_EQ(notices.DeathCount(), 0u);
}

TEST(LifecycleNoticesTest, ReturnedBirthsComeBeforeNewerOnesAndForgottenOnesGo) {
  LifecycleNotices notices;
  notices.AddBirth("b1", {0, 0});
  notices.AddBirth("b2", {0, 0});
  LifecycleNotices::Batch batch = notices.TakeAll();
  notices.AddBirth("b3", {0, 0});
  notices.ReturnBirths(std::move(batch.births));
  EXPECT_EQ(notices.BirthCount(), 3u);

  // An id that matches nothing is ignored, and removing b2 from the middle keeps b1 and b3 in
  // order.
  notices.ForgetBirths({"b2", "unknown"});
  EXPECT_THAT(UUIDs(notices.TakeAll().births), ::testing::ElementsAre("b1", "b3"));

  notices.AddBirth("b4", {0, 0});
  notices.AddDeath("d1", {0, 0});
  notices.Clear();
  // Neither count can be negative, so a zero sum means both queues are empty.
  EXPECT_EQ(notices.BirthCount() + notices.DeathCount(), 0u);
}

// Each queue is bounded: at the limit the oldest notice makes room.
TEST(LifecycleNoticesTest, AtTheLimitTheOldestGoes) {
  LifecycleNotices notices;
  for (size_t i = 0; i < LifecycleNotices::kMaxNotices; ++i) {
    notices.AddDeath("d" + std::to_string(i), {0, 0});
  }
  EXPECT_EQ(notices.DeathCount(), LifecycleNotices::kMaxNotices);
  // The queue holds d0 up to d(kMaxNotices - 1); one more pushes out d0 and leaves d1 at the
  // front.
  notices.AddDeath("newest", {0, 0});
  EXPECT_EQ(notices.DeathCount(), LifecycleNotices::kMaxNotices);
  const LifecycleNotices::Batch batch = notices.TakeAll();
  EXPECT_EQ(batch.deaths.front().uuid, "d1");
  EXPECT_EQ(batch.deaths.back().uuid, "newest");

  // Births handed back beyond the limit drop the oldest too.
  std::vector<LifecycleNotices::Notice> many(LifecycleNotices::kMaxNotices, {"old", {0, 0}});
  notices.AddBirth("newer", {0, 0});
  // One queued birth plus kMaxNotices returned ones is one too many: an "old" one goes and "newer"
  // stays at the back.
  notices.ReturnBirths(std::move(many));
  EXPECT_EQ(notices.BirthCount(), LifecycleNotices::kMaxNotices);
  EXPECT_EQ(notices.TakeAll().births.back().uuid, "newer");
}

}  // namespace
}  // namespace fernmarch::simulation
