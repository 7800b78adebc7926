#pragma once

#include "fernmarch.pb.h"
#include "store/eco_entity.h"

namespace fernmarch::bridge {

// The protocol view of a stored creature or settler, as every call that hands
// entities to the bridge returns it: every field of the record except
// LastBreedTime, tags in their order, `home` and `herd` present exactly when
// the record has them. An absent tag list and an empty one both give no tags.
v1::EcoEntityData entityToProto(const store::EcoEntity& entity);

// The protocol view of a creature's home, every field of the record; the one
// conversion used by entityToProto and by the home updates of SyncEntities.
void homeToProto(const store::HomeData& home, v1::HomeData& out);

}  // namespace fernmarch::bridge
