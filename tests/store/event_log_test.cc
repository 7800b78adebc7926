#include "store/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace {

using fernmarch::store::Event;
using fernmarch::store::EventLog;

Event Named(const std::string& type) {
  Event e;
  e.Type = type;
  return e;
}

std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Type);
  return out;
}

TEST(EventLogTest, RecentIsNewestFirstAndWrapsAround) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::string> pushes;
    size_t n;
    std::vector<std::string> recent;
    size_t count;
  };
  const Case kCases[] = {
      {"partial, fewer asked", 1000, {"A", "B", "C"}, 2, {"C", "B"}, 3},
      {"partial, more asked", 1000, {"A", "B", "C"}, 10, {"C", "B", "A"}, 3},
      {"empty", 5, {}, 5, {}, 0},
      {"exactly full", 3, {"A", "B", "C"}, 3, {"C", "B", "A"}, 3},
      {"wrapped once", 3, {"A", "B", "C", "D"}, 3, {"D", "C", "B"}, 3},
      {"wrapped past head", 3, {"A", "B", "C", "D", "E", "F", "G"}, 5, {"G", "F", "E"}, 3},
      {"wrapped, fewer asked", 3, {"A", "B", "C", "D", "E"}, 2, {"E", "D"}, 3},
      {"full, none asked", 3, {"A", "B", "C", "D"}, 0, {}, 3},
      {"capacity one", 1, {"A", "B"}, 4, {"B"}, 1},
      {"capacity zero holds one", 0, {"A", "B"}, 4, {"B"}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EventLog log(c.capacity);
    for (const std::string& type : c.pushes) log.Push(Named(type));
    EXPECT_EQ(Types(log.Recent(c.n)), c.recent);
    EXPECT_EQ(log.Count(), c.count);
  }
}

TEST(EventLogTest, KeepsEveryField) {
  EventLog log(4);
  const Event e{"death", 123.5, R"({"cause":"age"})", "uuid-1", "wolf", -3, 7};
  log.Push(e);
  ASSERT_EQ(log.Recent(1).size(), 1u);
  EXPECT_EQ(log.Recent(1)[0], e);
}

TEST(EventLogTest, ClearEmptiesAndRestartsTheRing) {
  EventLog log(3);
  for (const char* type : {"A", "B", "C", "D"}) log.Push(Named(type));
  log.Clear();
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(log.Recent(5).empty());
  EXPECT_EQ(log.Capacity(), 3u);

  // Nothing from before the clear comes back once the ring refills.
  for (const char* type : {"X", "Y"}) log.Push(Named(type));
  EXPECT_EQ(Types(log.Recent(5)), (std::vector<std::string>{"Y", "X"}));
  for (const char* type : {"Z", "W"}) log.Push(Named(type));
  EXPECT_EQ(Types(log.Recent(5)), (std::vector<std::string>{"W", "Z", "Y"}));
}

// Each pusher numbers its events; a reader must never see one pusher's events
// out of order, more events than the capacity, or a blank slot.
Event WithData(const std::string& type, size_t dataBytes) {
  Event event;
  event.Type = type;
  event.DataJSON = std::string(dataBytes, 'x');
  return event;
}

// The texts are bounded as well as the count: the oldest events make way
// for a new one, and one larger than the budget keeps all but its data.
TEST(EventLogTest, TextsStayWithinTheByteBudget) {
  EventLog log(100, 1000);
  log.Push(WithData("a", 399));  // 400 bytes.
  log.Push(WithData("b", 399));
  EXPECT_EQ(log.Bytes(), 800u);
  log.Push(WithData("c", 199));  // Exactly at the budget: nothing leaves.
  EXPECT_EQ(log.Count(), 3u);
  EXPECT_EQ(log.Bytes(), 1000u);

  log.Push(WithData("d", 0));  // One byte more: the oldest goes.
  std::vector<Event> held = log.Recent(10);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held.back().Type, "b");
  EXPECT_EQ(log.Bytes(), 601u);

  log.Push(WithData("huge", 5000));  // Larger than the budget alone.
  held = log.Recent(10);
  EXPECT_EQ(held.front().Type, "huge");
  EXPECT_TRUE(held.front().DataJSON.empty());
  EXPECT_EQ(log.Bytes(), 605u);

  // Overwriting a full ring keeps the count right too.
  EventLog ring(2, 1000);
  for (const char* type : {"a", "b", "c"}) ring.Push(WithData(type, 9));
  EXPECT_EQ(ring.Bytes(), 20u);
  ring.Clear();
  EXPECT_EQ(ring.Bytes(), 0u);
}

TEST(EventLogConcurrencyTest, ReadersSeeConsistentRing) {
  constexpr int kPushers = 3;
  constexpr int kPerPusher = 2000;
  constexpr size_t kCapacity = 64;
  EventLog log(kCapacity);
  std::atomic<int> pushersLeft{kPushers};
  std::atomic<int> badReads{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= kPerPusher; ++i) {
        Event e;
        e.Type = "p" + std::to_string(p);
        e.WorldTime = i;
        log.Push(e);
      }
      pushersLeft.fetch_sub(1);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (pushersLeft.load() > 0) {
        const std::vector<Event> recent = log.Recent(kCapacity + 10);
        if (recent.size() > kCapacity) badReads.fetch_add(1);
        double last[kPushers] = {1e18, 1e18, 1e18};
        for (const Event& e : recent) {
          if (e.Type.size() != 2) {
            badReads.fetch_add(1);
            continue;
          }
          const int p = e.Type[1] - '0';
          if (e.WorldTime >= last[p]) badReads.fetch_add(1);
          last[p] = e.WorldTime;
        }
        if (log.Count() > kCapacity) badReads.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(log.Count(), kCapacity);
}

}  // namespace
