/*
 * Tests incoming numbers with std::isfinite. A bad world time is logged at once, while bad entity
 * states are only counted, so that one closing line can report them all.
 */
#include "bridge/finite_guard.h"

#include <cmath>

#include "util/format.h"

namespace fernmarch::bridge {

FiniteGuard::FiniteGuard(util::Logger& logger, std::string_view call)
    : logger_(logger), call_(call) {}

bool FiniteGuard::AcceptWorldTime(double worldTime) {
  if (std::isfinite(worldTime)) return true;
  logger_.Logf("Warning: {}: ignored non-finite world_time {}; clock left unchanged", call_,
               util::FormatFloat(worldTime));
  return false;
}

bool FiniteGuard::AcceptEntityState(const v1::VsEntityState& state) {
  if (std::isfinite(state.x()) && std::isfinite(state.y()) && std::isfinite(state.z()) &&
      std::isfinite(state.health()) && std::isfinite(state.saturation())) {
    return true;
  }
  // The uuid is stored before the count rises, because only the first refusal finds zero: after
  // refusing a, b and c, the summary reports 3 and names a.
  if (refusedStates_ == 0) firstRefusedUUID_ = state.uuid();
  ++refusedStates_;
  return false;
}

void FiniteGuard::LogRefusedStates() const {
  if (refusedStates_ == 0) return;
  logger_.Logf(
      "Warning: {}: ignored {} entity states with non-finite position, health or saturation "
      "(first uuid {})",
      call_, refusedStates_, util::Quote(firstRefusedUUID_));
}

}  // namespace fernmarch::bridge
