#pragma once

#include <string>
#include <string_view>

#include "fernmarch.pb.h"
#include "util/logger.h"

namespace fernmarch::bridge {

// Keeps NaN and infinities sent by the bridge out of the clock, the
// simulation and the entity store. A handler makes one guard per call, asks
// it about each number it is about to store, and answers the call as usual
// whatever the guard refused; every refusal is reported in "Warning: " lines,
// at most one per kind and call.
//
// Not safe for concurrent use; each call owns its guard. The logger must
// outlive it.
class FiniteGuard {
 public:
  // `call` names the handler in the warning lines ("Heartbeat").
  FiniteGuard(util::Logger& logger, std::string_view call);

  FiniteGuard(const FiniteGuard&) = delete;
  FiniteGuard& operator=(const FiniteGuard&) = delete;

  // True when `worldTime` is finite. Otherwise logs, at once,
  // "Warning: <call>: ignored non-finite world_time <value>; clock left
  // unchanged" and returns false: the caller neither sets the clock nor ticks.
  bool AcceptWorldTime(double worldTime);

  // True when the state's x, y, z, health and saturation, the numbers written
  // into the entity store, are all finite. Otherwise counts the state as
  // refused and returns false: the caller must not apply it.
  bool AcceptEntityState(const v1::VsEntityState& state);

  // Number of entity states refused so far.
  int refusedStates() const { return refusedStates_; }

  // When entity states were refused, logs "Warning: <call>: ignored <n>
  // entity states with non-finite position, health or saturation (first uuid
  // <its uuid, quoted by util::Quote>)"; logs nothing otherwise. Call once, after the states.
  void LogRefusedStates() const;

 private:
  // Constant after construction.
  util::Logger& logger_;
  const std::string call_;

  int refusedStates_ = 0;
  std::string firstRefusedUUID_;
};

}  // namespace fernmarch::bridge
