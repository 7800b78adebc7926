#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fernmarch::store {

// Numbered as the bridge protocol's WorkOrderStatus. Values outside the named
// ones pass through the store unchanged.
enum class WorkOrderStatus : int32_t {
  kUnspecified = 0,
  kQueued = 1,
  kActive = 2,
  kComplete = 3,
  kCancelled = 4,
};

// Numbered as the bridge protocol's WorkZoneStatus. Values outside the named
// ones pass through the store unchanged.
enum class WorkZoneStatus : int32_t {
  kUnspecified = 0,
  kPending = 1,
  kAssigned = 2,
  kComplete = 3,
};

// One block of a zone, relative to the zone's offset.
struct ZoneBlock {
  int32_t OffsetX = 0;
  int32_t OffsetY = 0;
  int32_t OffsetZ = 0;
  std::string BlockCode;  // The game's block code.
  bool Placed = false;

  bool operator==(const ZoneBlock&) const = default;
};

// A part of a construction job that one builder works on. Owns its blocks.
struct WorkZone {
  int32_t ZoneIndex = 0;
  int32_t OffsetX = 0;  // Relative to the order's position.
  int32_t OffsetY = 0;
  int32_t OffsetZ = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Depth = 0;
  WorkZoneStatus Status = WorkZoneStatus::kUnspecified;
  std::string AssignedBuilder;  // UUID of the settler building it, or empty.
  int32_t TotalBlocks = 0;
  int32_t PlacedBlocks = 0;
  std::vector<ZoneBlock> Blocks;

  bool operator==(const WorkZone&) const = default;
};

// A construction job in a village. A plain value: copying an order copies its
// zones and their blocks, so a copy never aliases the original.
struct WorkOrder {
  std::string OrderID;  // Key.
  std::string VillageID;
  std::string SchematicCode;
  int32_t PosX = 0;  // Origin of the construction in blocks.
  int32_t PosY = 0;
  int32_t PosZ = 0;
  int32_t Rotation = 0;
  WorkOrderStatus Status = WorkOrderStatus::kUnspecified;
  std::vector<WorkZone> Zones;
  int32_t TotalBlocks = 0;
  int32_t PlacedBlocks = 0;
  double CreatedAt = 0;    // World hours.
  double CompletedAt = 0;  // World hours; 0 while not complete.

  bool operator==(const WorkOrder&) const = default;
};

}  // namespace fernmarch::store
