#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "util/random.h"

namespace fernmarch::bridge_sim {

// A horizontal position in blocks.
struct Point {
  double x = 0;
  double z = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A chunk as (chunk x, chunk z).
using ChunkPos = std::pair<int32_t, int32_t>;

// A rectangle in blocks, bounds inclusive.
struct Bounds {
  double minX = 0;
  double minZ = 0;
  double maxX = 0;
  double maxZ = 0;
  bool Contains(Point p) const { return p.x >= minX && p.x <= maxX && p.z >= minZ && p.z <= maxZ; }
};

// A walker heading for a waypoint.
struct Walker {
  Point at;
  Point target;
};

// How players and creatures move: players walk straight to waypoints
// inside the world and pick a new one on arrival; creatures wander by
// random steps, tethered to an anchor (their home or where they appeared).
// Draws come from the movement's own seeded generator, so equal seeds give
// equal paths. Not safe for concurrent use.
class Movement {
 public:
  Movement(Bounds bounds, uint64_t seed);

  const Bounds& WorldBounds() const { return bounds_; }

  // A uniformly drawn point of the bounds.
  Point PickWaypoint();
  // Moves the walker `step` blocks toward its target, arriving exactly when
  // the target is that close, and then picks its next target. The walker
  // stays inside the bounds when it starts inside them.
  void Walk(Walker& walker, double step);
  // A random step of at most `maxStep` blocks from `at`; once farther than
  // `radius` from `anchor` the step heads back toward it, so the creature
  // stays within `radius` + `maxStep` of it.
  Point Wander(Point at, Point anchor, double radius, double maxStep);
  // A uniformly drawn point within `radius` blocks of `center`.
  Point Near(Point center, double radius);

  // The point `step` blocks from `from` toward `to`, or `to` itself when it
  // is that close.
  static Point StepTowards(Point from, Point to, double step);
  // The chunk holding a block position: floor(x / 32), floor(z / 32).
  static ChunkPos ChunkOf(Point p);
  // The chunks within `radius` chunks (a square) of the chunk holding `p`.
  static std::set<ChunkPos> ChunksInView(Point p, int32_t radius);

 private:
  Bounds bounds_;
  util::Random rng_;
};

}  // namespace fernmarch::bridge_sim
