/*
 * Exercises a hub that passes int messages to many subscribers, each with its own bounded queue,
 * optional filter and optional wake-up hook. Publish offers a value to the open queues, and a
 * reader takes it out with TryReceive, which returns at once, or with Receive, which waits up to a
 * deadline. The status of a result tells a message from "nothing yet" and from "closed", and the
 * tests dereference the message only in the first case. The last test puts publisher and reader on
 * separate threads, joined by a flag under a mutex that the hook sets.
 */
#include "util/broadcaster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fernmarch::util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using IntBroadcaster = Broadcaster<int>;
using ReceiveStatus = IntBroadcaster::ReceiveStatus;

// Ends at the first status other than kMessage, so an empty queue and a closed one look the same
// to the caller.
std::vector<int> drain(IntBroadcaster::Subscription& subscription) {
  std::vector<int> values;
  for (;;) {
    IntBroadcaster::Received received = subscription.TryReceive();
    if (received.status != ReceiveStatus::kMessage) return values;
    values.push_back(*received.message);
  }
}

TEST(BroadcasterTest, EachSubscriberHasItsOwnFilterAndCapacity) {
  IntBroadcaster broadcaster;
  auto all = broadcaster.Subscribe(100);
  auto even = broadcaster.Subscribe(100, [](int v) { return v % 2 == 0; });
  auto small = broadcaster.Subscribe(2);
  auto smallOdd = broadcaster.Subscribe(2, [](int v) { return v % 2 != 0; });
  auto none = broadcaster.Subscribe(100, [](int) { return false; });
  for (int i = 0; i < 6; ++i) broadcaster.Publish(i);

  EXPECT_THAT(drain(*all), ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_THAT(drain(*even), ElementsAre(0, 2, 4));
  EXPECT_THAT(drain(*small), ElementsAre(0, 1));
  // A full queue keeps its oldest messages: 0 and 1 stay, and 2 to 5 are the four dropped.
  EXPECT_EQ(small->Dropped(), 4u);
  // Refused messages take no room and do not count as dropped.
  EXPECT_THAT(drain(*smallOdd), ElementsAre(1, 3));
  // Of 1, 3 and 5, which pass the filter, the first two fill the queue, so only 5 is dropped.
  EXPECT_EQ(smallOdd->Dropped(), 1u);
  EXPECT_THAT(drain(*none), IsEmpty());
  EXPECT_EQ(none->Dropped(), 0u);
  EXPECT_EQ(even->Dropped(), 0u);
}

TEST(BroadcasterTest, TryReceiveNeverWaits) {
  IntBroadcaster broadcaster;
  auto subscription = broadcaster.Subscribe(4);
  EXPECT_EQ(subscription->TryReceive().status, ReceiveStatus::kTimedOut);
  broadcaster.Publish(7);
  const IntBroadcaster::Received received = subscription->TryReceive();
  ASSERT_EQ(received.status, ReceiveStatus::kMessage);
  EXPECT_EQ(*received.message, 7);
  subscription->Unsubscribe();
  EXPECT_EQ(subscription->TryReceive().status, ReceiveStatus::kClosed);
}

TEST(BroadcasterTest, WakeHookFiresOnFirstMessageAgainAfterEmptyAndOnClose) {
  IntBroadcaster broadcaster;
  int wakes = 0;
  auto subscription = broadcaster.Subscribe(8, {}, [&wakes] { ++wakes; });
  broadcaster.Publish(1);
  broadcaster.Publish(2);
  EXPECT_EQ(wakes, 1);  // Not again before the reader has emptied the queue.
  EXPECT_THAT(drain(*subscription), ElementsAre(1, 2));
  broadcaster.Publish(3);
  EXPECT_EQ(wakes, 2);
  auto refusing = broadcaster.Subscribe(
      8, [](int) { return false; }, [&wakes] { ++wakes; });
  // The first queue still holds the unread 3, so adding 4 wakes nobody there either and the count
  // stays at 2.
  broadcaster.Publish(4);
  EXPECT_EQ(wakes, 2);  // A refused message wakes nobody.
  broadcaster.CloseAll();
  EXPECT_EQ(wakes, 4);  // Both queues were closed.
  refusing->Unsubscribe();
  EXPECT_EQ(wakes, 4);  // Closing is reported once.
}

TEST(BroadcasterTest, CloseAllDeliversWhatIsHeldThenClosesForGood) {
  IntBroadcaster broadcaster;
  auto subscription = broadcaster.Subscribe(8);
  broadcaster.Publish(1);
  broadcaster.CloseAll();
  EXPECT_EQ(broadcaster.SubscriberCount(), 0u);
  broadcaster.Publish(2);
  // With a deadline an hour away, a Receive that fails to see the held message or the close would
  // hang instead of passing by timeout.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  IntBroadcaster::Received received = subscription->Receive(far);
  ASSERT_EQ(received.status, ReceiveStatus::kMessage);
  EXPECT_EQ(*received.message, 1);
  EXPECT_EQ(subscription->Receive(far).status, ReceiveStatus::kClosed);

  // A subscription made after CloseAll starts out closed and is not counted.
  auto late = broadcaster.Subscribe(8);
  broadcaster.Publish(3);
  EXPECT_EQ(late->Receive(far).status, ReceiveStatus::kClosed);
  EXPECT_EQ(broadcaster.SubscriberCount(), 0u);
  late.reset();
  subscription.reset();  // Unsubscribing after CloseAll is harmless.
}

// A reader driven only by the wake-up hook (as an event loop would be) sees
// every message it has room for, in order, and then the close.
TEST(BroadcasterConcurrencyTest, HookDrivenReaderSeesEverythingThenClose) {
  constexpr int kMessages = 20000;
  IntBroadcaster broadcaster;
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  auto subscription = broadcaster.Subscribe(16, {}, [&] {
    {
      // Setting the flag under the mutex keeps a wake from slipping in between the reader's check
      // and its sleep.
      std::lock_guard lock(mu);
      signalled = true;
    }
    cv.notify_one();
  });

  std::thread publisher([&] {
    for (int i = 0; i < kMessages; ++i) broadcaster.Publish(i);
    broadcaster.CloseAll();
  });

  int received = 0;
  int last = -1;
  int outOfOrder = 0;
  bool closed = false;
  while (!closed) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return signalled; });
      // Cleared before the drain, not after: a message that arrives meanwhile sets it again,
      // whereas a late reset could wipe out that signal and leave the reader asleep.
      signalled = false;
    }
    for (;;) {
      const IntBroadcaster::Received got = subscription->TryReceive();
      if (got.status == ReceiveStatus::kTimedOut) break;
      if (got.status == ReceiveStatus::kClosed) {
        closed = true;
        break;
      }
      // Gaps are allowed, since a full queue drops messages; only a repeat or a step back counts.
      if (*got.message <= last) ++outOfOrder;
      last = *got.message;
      ++received;
    }
  }
  publisher.join();
  EXPECT_EQ(outOfOrder, 0);
  // How many are dropped depends on timing, but each message is either received or dropped, so the
  // sum is exact.
  EXPECT_EQ(received + static_cast<int>(subscription->Dropped()), kMessages);
}

}  // namespace
}  // namespace fernmarch::util
