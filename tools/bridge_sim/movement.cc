/*
 * Computes where walkers and creatures go next, in blocks on the horizontal plane, and which
 * chunks a position falls in or sees. The random methods share one generator, so the order and
 * number of calls decide later results. The stepping and chunk methods are static and draw
 * nothing.
 */
#include "movement.h"

#include <algorithm>
#include <cmath>

#include "util/grid.h"

namespace fernmarch::bridge_sim {

Movement::Movement(Bounds bounds, uint64_t seed) : bounds_(bounds), rng_(seed) {}

Point Movement::PickWaypoint() {
  const double x = bounds_.minX + rng_.Float64() * (bounds_.maxX - bounds_.minX);
  const double z = bounds_.minZ + rng_.Float64() * (bounds_.maxZ - bounds_.minZ);
  return {x, z};
}

Point Movement::StepTowards(Point from, Point to, double step) {
  const double dx = to.x - from.x;
  const double dz = to.z - from.z;
  const double distance = std::hypot(dx, dz);
  // Returning the target itself lets Walk detect arrival by exact equality. Otherwise the step is
  // scaled: from (0, 0) to (30, 40) with step 10, the distance is 50 and the result (6, 8).
  if (distance <= step || distance == 0) return to;
  return {from.x + dx / distance * step, from.z + dz / distance * step};
}

void Movement::Walk(Walker& walker, double step) {
  walker.at = StepTowards(walker.at, walker.target, step);
  if (walker.at == walker.target) walker.target = PickWaypoint();
}

Point Movement::Wander(Point at, Point anchor, double radius, double maxStep) {
  if (std::hypot(at.x - anchor.x, at.z - anchor.z) > radius) {
    return StepTowards(at, anchor, maxStep);
  }
  const double angle = rng_.Float64() * 2 * M_PI;
  const double length = rng_.Float64() * maxStep;
  return {at.x + std::cos(angle) * length, at.z + std::sin(angle) * length};
}

Point Movement::Near(Point center, double radius) {
  const double angle = rng_.Float64() * 2 * M_PI;
  // The square root spreads points evenly over the area: a draw of 0.25 gives half the radius,
  // which encloses a quarter of the circle.
  const double distance = std::sqrt(rng_.Float64()) * radius;
  return {center.x + std::cos(angle) * distance, center.z + std::sin(angle) * distance};
}

ChunkPos Movement::ChunkOf(Point p) { return {util::BlockToChunk(p.x), util::BlockToChunk(p.z)}; }

std::set<ChunkPos> Movement::ChunksInView(Point p, int32_t radius) {
  const auto [cx, cz] = ChunkOf(p);
  std::set<ChunkPos> chunks;
  for (int32_t dz = -radius; dz <= radius; ++dz) {
    for (int32_t dx = -radius; dx <= radius; ++dx) chunks.emplace(cx + dx, cz + dz);
  }
  return chunks;
}

}  // namespace fernmarch::bridge_sim
