/*
 * Checks the conversion of a stored entity into the protobuf message sent to the game. One entity
 * with its optional parts filled serves both tests: the first compares the message field by field,
 * the second clears the optional parts and expects them to be missing from the message. The
 * service tests rely on this conversion for their expected values, so errors in the mapping have
 * to be caught here.
 */
#include "bridge/entity_proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernmarch {
namespace {

using ::testing::ElementsAre;

// The numbers in home and herd run from 1 to 7 without repeats, so two swapped fields cannot
// cancel out. Z is 3e9, above the int32 maximum of 2147483647, which would expose a detour through
// an integer.
store::EcoEntity FullEntity() {
  store::EcoEntity e;
  e.UUID = "u-1";
  e.SpeciesID = "testmod:wolf";
  e.OwnerModID = "wolfmod";
  e.X = -1.5;
  e.Y = 70.25;
  e.Z = 3e9;
  e.SimState = "idle";
  e.Health = 7.5f;
  e.Saturation = 0.5f;
  e.AddonData = R"({"a":1})";
  e.Tags = std::vector<std::string>{"pack", "alpha", "pack"};
  e.VsCode = "game:wolf";
  e.BirthTime = 12.5;
  e.AgeStage = "adult";
  e.ParentUUID = "u-0";
  e.LastBreedTime = 99;
  e.Home = store::HomeData{.X = 1,
                           .Y = 2,
                           .Z = 3,
                           .HomeType = "den",
                           .EstablishedTime = 4,
                           .MateUUID = "u-2",
                           .State = "active",
                           .EntranceSize = "large"};
  e.Herd = store::HerdMembership{
      .HerdID = "herd-1", .Role = "leader", .HerdCenterX = 5, .HerdCenterZ = 6, .HerdSize = 7};
  return e;
}

TEST(EntityToProtoTest, CopiesEveryFieldOfTheView) {
  const v1::EcoEntityData view = bridge::entityToProto(FullEntity());
  EXPECT_EQ(view.uuid(), "u-1");
  EXPECT_EQ(view.species_id(), "testmod:wolf");
  EXPECT_EQ(view.owner_mod_id(), "wolfmod");
  EXPECT_EQ(view.x(), -1.5);
  EXPECT_EQ(view.y(), 70.25);
  EXPECT_EQ(view.z(), 3e9);
  EXPECT_EQ(view.sim_state(), "idle");
  EXPECT_EQ(view.health(), 7.5f);
  EXPECT_EQ(view.saturation(), 0.5f);
  EXPECT_EQ(view.addon_data_json(), R"({"a":1})");
  // Tags keep their order and the repeated "pack"; they are not treated as a set.
  EXPECT_THAT(view.tags(), ElementsAre("pack", "alpha", "pack"));
  EXPECT_EQ(view.vs_entity_code(), "game:wolf");
  EXPECT_EQ(view.birth_time(), 12.5);
  EXPECT_EQ(view.age_stage(), "adult");
  EXPECT_EQ(view.parent_uuid(), "u-0");
  ASSERT_TRUE(view.has_home());
  EXPECT_EQ(view.home().x(), 1);
  EXPECT_EQ(view.home().y(), 2);
  EXPECT_EQ(view.home().z(), 3);
  EXPECT_EQ(view.home().home_type(), "den");
  EXPECT_EQ(view.home().established_time(), 4);
  EXPECT_EQ(view.home().mate_uuid(), "u-2");
  EXPECT_EQ(view.home().state(), "active");
  EXPECT_EQ(view.home().entrance_size(), "large");
  ASSERT_TRUE(view.has_herd());
  EXPECT_EQ(view.herd().herd_id(), "herd-1");
  EXPECT_EQ(view.herd().role(), "leader");
  EXPECT_EQ(view.herd().herd_center_x(), 5);
  EXPECT_EQ(view.herd().herd_center_z(), 6);
  EXPECT_EQ(view.herd().herd_size(), 7);
}

TEST(EntityToProtoTest, AbsentHomeHerdAndTagsStayAbsent) {
  store::EcoEntity e = FullEntity();
  // Starts from the full entity and clears only these three, so nothing else can explain their
  // absence.
  e.Home.reset();
  e.Herd.reset();
  e.Tags.reset();
  const v1::EcoEntityData view = bridge::entityToProto(e);
  EXPECT_FALSE(view.has_home());
  EXPECT_FALSE(view.has_herd());
  EXPECT_EQ(view.tags_size(), 0);

  // An empty home record is still a home.
  e.Home = store::HomeData{};
  // Presence follows the optional, not its content: a home with only default values must still be
  // sent, otherwise the receiver would take the creature for homeless.
  EXPECT_TRUE(bridge::entityToProto(e).has_home());
}

}  // namespace
}  // namespace fernmarch
