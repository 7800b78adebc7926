#pragma once

#include <string>
#include <vector>

#include "fernmarch.pb.h"

namespace fernmarch::bridge_sim {

// The simulated game's one addon and its two species: a herding prey and a
// pack predator that hunts it, each with lifecycle, herd and home settings,
// in the protocol's form the handshake sends. Immutable; safe for
// concurrent use.
class SpeciesCatalog {
 public:
  static constexpr char kModId[] = "fernmarch-sim";
  static constexpr char kPreyId[] = "fernmarch-sim:deer";
  static constexpr char kPredatorId[] = "fernmarch-sim:wolf";

  SpeciesCatalog();

  // The addon with both species.
  const fernmarch::v1::AddonConfig& Addon() const { return addon_; }
  // Lifespan in days of a species of the addon; 0 for any other species (no
  // known lifespan).
  double LifespanDays(const std::string& speciesId) const;
  // The home search radius in blocks of a species; 8 for others.
  double HomeRadius(const std::string& speciesId) const;

 private:
  fernmarch::v1::AddonConfig addon_;
};

}  // namespace fernmarch::bridge_sim
