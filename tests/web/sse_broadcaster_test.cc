// The live feed's fan-out and its broadcaster task.

#include "web/sse_broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace fernmarch::web {
namespace {

SSEBroadcaster::Message Text(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

// The oldest queued message, or null when the queue is empty or closed.
SSEBroadcaster::Message Pop(SSEBroadcaster::Subscription& subscription) {
  return subscription.TryReceive().message;
}

// Number of queued messages, taking them.
size_t Drain(SSEBroadcaster::Subscription& subscription) {
  size_t n = 0;
  while (Pop(subscription)) ++n;
  return n;
}

TEST(SSEBroadcasterTest, AQueueThatIsNeverReadHoldsAtMostEightAndOthersGetEverything) {
  util::LogCapture logs;
  SSEBroadcaster feed(logs.logger());
  std::atomic<int> wakes{0};
  auto stuck = feed.Subscribe([&] { ++wakes; });
  auto reader = feed.Subscribe(nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < 20; ++i) {
    feed.Broadcast(Text("m" + std::to_string(i)));
    while (auto message = Pop(*reader)) got.push_back(*message);
  }
  EXPECT_EQ(stuck->Dropped(), 20 - SSEBroadcaster::kQueueCapacity);
  EXPECT_EQ(wakes.load(), 1);  // Woken once, until it finds its queue empty.
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "m0");
  // The stuck queue kept the oldest eight; the next message that fits
  // arrives once it is read again.
  EXPECT_EQ(*Pop(*stuck), "m0");
  feed.Broadcast(Text("late"));
  std::string last;
  while (auto message = Pop(*stuck)) last = *message;
  EXPECT_EQ(last, "late");
}

TEST(SSEBroadcasterTest, UnsubscribeRemovesTheQueueOnce) {
  util::LogCapture logs;
  SSEBroadcaster feed(logs.logger());
  auto a = feed.Subscribe(nullptr);
  auto b = feed.Subscribe(nullptr);
  EXPECT_EQ(feed.SubscriberCount(), 2u);
  a->Unsubscribe();
  a->Unsubscribe();
  EXPECT_EQ(feed.SubscriberCount(), 1u);
  feed.Broadcast(Text("x"));
  EXPECT_EQ(Pop(*a), nullptr);
  EXPECT_NE(Pop(*b), nullptr);
  b.reset();
  EXPECT_EQ(feed.SubscriberCount(), 0u);
}

TEST(SSEBroadcasterTest, SnapshotCarriesTheSevenKeysAndFailsOnNaN) {
  store::EcoEntity entity;
  entity.UUID = "u<1>";
  entity.SpeciesID = "s";
  entity.X = 5;
  entity.Y = 1.5;
  entity.Z = -2;
  entity.VsCode = "game:hare";
  entity.SimState = "idle";
  entity.AgeStage = "adult";  // Not part of the snapshot.
  auto encoded = SSEBroadcaster::EncodeSnapshot({entity});
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, R"([{"uuid":"u\u003c1\u003e","species_id":"s","x":5,"y":1.5,"z":-2,)"
                      R"("vs_code":"game:hare","sim_state":"idle"}])");
  EXPECT_EQ(*SSEBroadcaster::EncodeSnapshot({}), "[]");
  entity.X = std::nan("");
  EXPECT_FALSE(SSEBroadcaster::EncodeSnapshot({entity}).ok());
}

TEST(SSEBroadcasterTest, RunBuildsNothingWithoutListenersAndOneSnapshotPerTickWithThem) {
  util::LogCapture logs;
  SSEBroadcaster feed(logs.logger());
  store::EntityStore entities;
  std::thread task([&] { feed.Run(entities); });
  // One tick with nobody listening.
  std::this_thread::sleep_for(SSEBroadcaster::kInterval + std::chrono::milliseconds(300));
  EXPECT_EQ(feed.SnapshotsBuilt(), 0u);
  auto a = feed.Subscribe(nullptr);
  auto b = feed.Subscribe(nullptr);
  const auto fromA = a->Receive(std::chrono::steady_clock::now() + 2 * SSEBroadcaster::kInterval);
  feed.Stop();
  task.join();
  ASSERT_NE(fromA.message, nullptr);
  const auto fromB = Pop(*b);
  ASSERT_NE(fromB, nullptr);
  EXPECT_EQ(*fromA.message, "[]");
  EXPECT_EQ(fromA.message.get(), fromB.get());  // One encoding shared by all.
  // Each tick built one snapshot, whatever the number of streams.
  EXPECT_EQ(feed.SnapshotsBuilt(), 1 + Drain(*a));
  EXPECT_EQ(feed.SnapshotsBuilt(), 1 + Drain(*b));
}

}  // namespace
}  // namespace fernmarch::web
