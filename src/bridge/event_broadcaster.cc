#include "bridge/event_broadcaster.h"

#include <utility>

namespace fernmarch::bridge {

std::unique_ptr<EventBroadcaster::Subscription> EventBroadcaster::Subscribe(
    size_t capacity, std::unordered_set<std::string> eventTypes) {
  Events::Filter filter;
  if (!eventTypes.empty()) {
    filter = [types = std::move(eventTypes)](const v1::EcosystemEvent& event) {
      return types.contains(event.event_type());
    };
  }
  return events_.Subscribe(capacity, std::move(filter));
}

}  // namespace fernmarch::bridge
