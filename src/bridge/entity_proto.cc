/*
 * Copies stored entity records field by field into protobuf messages; entityToProto builds a new
 * message and has homeToProto fill its nested home.
 */
#include "bridge/entity_proto.h"

namespace fernmarch::bridge {

// Does not clear `out` first, so a field without a setter here would keep whatever value the
// message already held.
void homeToProto(const store::HomeData& home, v1::HomeData& out) {
  out.set_x(home.X);
  out.set_y(home.Y);
  out.set_z(home.Z);
  out.set_home_type(home.HomeType);
  out.set_established_time(home.EstablishedTime);
  out.set_mate_uuid(home.MateUUID);
  out.set_state(home.State);
  out.set_entrance_size(home.EntranceSize);
}

v1::EcoEntityData entityToProto(const store::EcoEntity& entity) {
  v1::EcoEntityData out;
  out.set_uuid(entity.UUID);
  out.set_species_id(entity.SpeciesID);
  out.set_owner_mod_id(entity.OwnerModID);
  out.set_x(entity.X);
  out.set_y(entity.Y);
  out.set_z(entity.Z);
  out.set_sim_state(entity.SimState);
  out.set_health(entity.Health);
  out.set_saturation(entity.Saturation);
  out.set_addon_data_json(entity.AddonData);
  if (entity.Tags.has_value()) {
    for (const std::string& tag : *entity.Tags) out.add_tags(tag);
  }
  out.set_vs_entity_code(entity.VsCode);
  out.set_birth_time(entity.BirthTime);
  out.set_age_stage(entity.AgeStage);
  out.set_parent_uuid(entity.ParentUUID);
  // Calling mutable_home() is enough to mark `home` as present, so it must stay behind the
  // has_value check; otherwise a homeless creature would appear to have a home at 0, 0, 0.
  if (entity.Home.has_value()) homeToProto(*entity.Home, *out.mutable_home());
  if (entity.Herd.has_value()) {
    const store::HerdMembership& herd = *entity.Herd;
    v1::HerdMembership* view = out.mutable_herd();
    view->set_herd_id(herd.HerdID);
    view->set_role(herd.Role);
    view->set_herd_center_x(herd.HerdCenterX);
    view->set_herd_center_z(herd.HerdCenterZ);
    view->set_herd_size(herd.HerdSize);
  }
  return out;
}

}  // namespace fernmarch::bridge
