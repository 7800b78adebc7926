/*
 * Builds two fixed parameter sets, one prey and one predator, and hands them to the engine for
 * registration. The link between them is the shared prey id constant: the prey is registered under
 * it and the predator's single PreysOn entry names it.
 */
#include "simulation/test_species.h"

#include "simulation/engine.h"

namespace fernmarch::simulation {

SpeciesParams TestPreyParams() {
  SpeciesParams prey;
  prey.SpeciesID = kTestPreyID;
  prey.GrowthRate = 2.0;
  prey.CarryingCap = 40;
  prey.MinPop = 2;
  prey.MaxPop = 60;
  // Twelve factors in order, with the peak of 1.0 from the fourth to the eighth entry and 0.7 at
  // both ends.
  prey.SeasonalPresence = {0.7, 0.7, 0.8, 1.0, 1.0, 1.0, 1.0, 1.0, 0.9, 0.8, 0.7, 0.7};
  prey.PredationVulnerability = 1.0;
  return prey;
}

SpeciesParams TestPredatorParams() {
  SpeciesParams predator;
  predator.SpeciesID = kTestPredatorID;
  predator.GrowthRate = 0.2;
  predator.CarryingCap = 6;
  predator.MinPop = 1;
  predator.MaxPop = 12;
  predator.SeasonalPresence.fill(1.0);
  predator.PreysOn = {PredationParams{.PreySpeciesID = kTestPreyID,
                                      .AttackRate = 0.5,
                                      .HandlingTime = 0.1,
                                      .ConversionEfficiency = 0.2}};
  predator.PredationVulnerability = 0;
  return predator;
}

void RegisterTestSpecies(Engine& engine) {
  engine.RegisterSpecies(TestPreyParams(), {WeightedCode{"game:hare-european-adult-male", 1.0f}},
                         kTestSpeciesOwner);
  engine.RegisterSpecies(TestPredatorParams(), {WeightedCode{"game:fox-red-adult-male", 1.0f}},
                         kTestSpeciesOwner);
}

}  // namespace fernmarch::simulation
