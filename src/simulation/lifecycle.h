#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "simulation/species.h"
#include "store/eco_entity.h"
#include "util/random.h"

namespace fernmarch::simulation {

// The ageing and breeding rules of individual creatures, as pure functions of
// a species' LifecycleConfig. Ages are in days, world times in hours. Safe to
// call from any thread; the functions that draw use only the generator they
// are given.

// The age stages, youngest first.
inline constexpr std::string_view kStageJuvenile = "juvenile";
inline constexpr std::string_view kStageSubadult = "subadult";
inline constexpr std::string_view kStageAdult = "adult";
inline constexpr std::string_view kStageElder = "elder";

// Days past maturity after which an adult without a home starts looking for
// one.
inline constexpr double kHomelessAdultDays = 7;

// The most offspring one pair bears in one breeding, whatever the species
// configuration asks for.
inline constexpr int kMaxLitterSize = 100;

// The stage at `ageDays` with M = MaturityDays and L = LifespanDays:
// "juvenile" below 0.4 M, "subadult" below M, "elder" when L > 0 and the age
// is above 0.8 L, "adult" otherwise. M = 0 has no juvenile or subadult stage.
std::string_view AgeStageAt(double ageDays, const LifecycleConfig& lifecycle);

// True when L > 0 and the age is above L: the creature dies of old age.
bool PastLifespan(double ageDays, const LifecycleConfig& lifecycle);

// Birth time given to a creature of unknown age at `worldTime`: one day past
// maturity, with 30 days of maturity assumed when MaturityDays is not
// positive.
double BackdatedBirthTime(double worldTime, const LifecycleConfig& lifecycle);

// True while a creature that bred at `lastBreedTime` (> 0) is still carrying:
// GestationDays > 0 and fewer than GestationDays days have passed.
bool InGestation(double lastBreedTime, double worldTime, const LifecycleConfig& lifecycle);

// The size of one litter: LitterSizeMin, plus a uniform draw in
// [0, LitterSizeMax - LitterSizeMin] when the maximum is above the minimum;
// then limited to 0 .. kMaxLitterSize. Draws only when the range is not
// empty.
int LitterSize(const LifecycleConfig& lifecycle, util::Random& random);

// A newborn of `speciesID` next to `parent`: UUID "<species>-juv-<n>" with a
// random 63-bit n, within 3 blocks of the parent in X and Z (drawn in that
// order) at the parent's height, stage "juvenile", the species' juvenile
// entity code, born at `worldTime`, "idle", health 20, saturation 10, and the
// parent's UUID. Everything else is empty or zero.
store::EcoEntity CreateOffspring(const std::string& speciesID, const store::EcoEntity& parent,
                                 const LifecycleConfig& lifecycle, const std::string& ownerModID,
                                 double worldTime, util::Random& random);

}  // namespace fernmarch::simulation
