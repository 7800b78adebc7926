// Movement of the simulator's players and creatures: players never leave
// the world and reach their waypoints, creatures stay tethered, chunk
// arithmetic rounds toward minus infinity, equal seeds give equal paths.

#include "movement.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fernmarch::bridge_sim {
namespace {

// StepTowards must return the target itself, not a computed point close to it, once the step
// covers the distance of 5: the equality here is exact, and the waypoint test counts arrivals by
// it. The last case has neither distance nor step, so dividing by the distance unguarded would
// give NaN.
TEST(MovementTest, StepTowardsNeverOvershoots) {
  EXPECT_EQ(Movement::StepTowards({0, 0}, {3, 4}, 10), (Point{3, 4}));
  EXPECT_EQ(Movement::StepTowards({0, 0}, {3, 4}, 5), (Point{3, 4}));
  const Point half = Movement::StepTowards({0, 0}, {6, 8}, 5);
  EXPECT_DOUBLE_EQ(half.x, 3);
  EXPECT_DOUBLE_EQ(half.z, 4);
  EXPECT_EQ(Movement::StepTowards({1, 1}, {1, 1}, 0), (Point{1, 1}));
}

TEST(MovementTest, WalkersStayInsideAndReachWaypoints) {
  const Bounds bounds{-100, 50, 300, 400};
  Movement movement(bounds, 7);
  Walker walker{{0, 100}, movement.PickWaypoint()};
  int arrivals = 0;
  Point previous = walker.at;
  for (int i = 0; i < 20'000; ++i) {
    // Copied before the step because Walk takes the walker by reference and may give it a new
    // target; the arrival is judged against the waypoint this step aimed at.
    const Point target = walker.target;
    movement.Walk(walker, 8);
    ASSERT_TRUE(bounds.Contains(walker.at)) << walker.at.x << "," << walker.at.z;
    ASSERT_TRUE(bounds.Contains(walker.target));
    ASSERT_LE(std::hypot(walker.at.x - previous.x, walker.at.z - previous.z), 8 + 1e-9);
    if (walker.at == target) ++arrivals;
    previous = walker.at;
  }
  // About 20,000 * 8 / (mean leg of ~180 blocks) legs.
  EXPECT_GT(arrivals, 300);
}

TEST(MovementTest, WanderersStayTethered) {
  Movement movement({-1000, -1000, 1000, 1000}, 3);
  const Point anchor{10, -20};
  Point at = anchor;
  double farthest = 0;
  for (int i = 0; i < 20'000; ++i) {
    const Point next = movement.Wander(at, anchor, 24, 2);
    ASSERT_LE(std::hypot(next.x - at.x, next.z - at.z), 2 + 1e-9);
    at = next;
    farthest = std::max(farthest, std::hypot(at.x - anchor.x, at.z - anchor.z));
  }
  // The limit is the range of 24 plus one step of 2; 1e-9 absorbs rounding.
  EXPECT_LE(farthest, 26 + 1e-9);
  // The walk explores its range rather than standing still.
  EXPECT_GT(farthest, 12);
  for (int i = 0; i < 1000; ++i) {
    const Point near = movement.Near(anchor, 12);
    ASSERT_LE(std::hypot(near.x - anchor.x, near.z - anchor.z), 12 + 1e-9);
  }
}

TEST(MovementTest, ChunksRoundTowardMinusInfinity) {
  struct Case {
    Point at;
    ChunkPos chunk;
  };
  // Negative and tiny values separate floor from truncation: -0.5 / 32 truncates to chunk 0 but
  // belongs to -1, while -32 is the first coordinate of chunk -1.
  const Case kCases[] = {
      {{0, 0}, {0, 0}},       {{31.99, 32}, {0, 1}},   {{-0.5, -32}, {-1, -1}},
      {{-32.5, 40}, {-2, 1}}, {{-1e-300, 0}, {-1, 0}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Movement::ChunkOf(c.at), c.chunk) << c.at.x << "," << c.at.z;
  }
  // The point lies in chunk (-1, 2), so radius 2 spans x -3 to 1 and z 0 to 4, 25 chunks. Both
  // tested corners belong, so the view is a square; (2, 2) is three chunks away.
  const std::set<ChunkPos> view = Movement::ChunksInView({-10, 70}, 2);
  EXPECT_EQ(view.size(), 25u);
  EXPECT_TRUE(view.count({-1, 2}));
  EXPECT_TRUE(view.count({-3, 0}));
  EXPECT_TRUE(view.count({1, 4}));
  EXPECT_FALSE(view.count({2, 2}));
}

TEST(MovementTest, EqualSeedsGiveEqualPaths) {
  const Bounds bounds{0, 0, 500, 500};
  Movement a(bounds, 42), b(bounds, 42), c(bounds, 43);
  Walker wa{{250, 250}, a.PickWaypoint()}, wb{{250, 250}, b.PickWaypoint()};
  Walker wc{{250, 250}, c.PickWaypoint()};
  bool differs = false;
  for (int i = 0; i < 500; ++i) {
    a.Walk(wa, 8);
    b.Walk(wb, 8);
    c.Walk(wc, 8);
    ASSERT_EQ(wa.at, wb.at);
    // Accumulated over the run, since seeds 42 and 43 start from the same point and need to part
    // only once.
    differs = differs || !(wa.at == wc.at);
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace fernmarch::bridge_sim
