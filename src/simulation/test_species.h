#pragma once

#include "simulation/species.h"

namespace fernmarch::simulation {

class Engine;

// The two built-in species that the test-species flag adds: a hare-like prey
// and a fox-like predator that eats it. Neither has a climate range, spawn
// settings, habitat list, lifecycle, herd or home settings.

inline constexpr char kTestPreyID[] = "fernmarch:test-prey";
inline constexpr char kTestPredatorID[] = "fernmarch:test-predator";
inline constexpr char kTestSpeciesOwner[] = "fernmarch";

// The prey's parameters: r 2.0, K 40, population 2 to 60, seasonal growth
// lowest in winter, no prey of its own, fully vulnerable.
SpeciesParams TestPreyParams();
// The predator's parameters: r 0.2, K 6, population 1 to 12, no seasonal
// variation, eats the test prey, immune to predation.
SpeciesParams TestPredatorParams();

// Registers the prey ("game:hare-european-adult-male") and then the predator
// ("game:fox-red-adult-male"), each with weight 1.0 and owner "fernmarch",
// through RegisterSpecies, so both are logged and the predator turns the
// predator-prey model on. Replaces any species of the same ids.
void RegisterTestSpecies(Engine& engine);

}  // namespace fernmarch::simulation
