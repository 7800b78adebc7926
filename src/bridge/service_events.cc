// Entity events (deaths, kills, taming, breeding, damage, spawn outcomes and
// the game's own registrations) and the event stream that hands recorded
// events to the bridge as they happen.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bridge/fernmarch_service.h"
#include "bridge/finite_guard.h"
#include "bridge/registration_data.h"
#include "persist/db.h"
#include "simulation/engine.h"
#include "store/eco_entity.h"
#include "store/entity_store.h"
#include "store/event.h"
#include "store/event_log.h"
#include "util/format.h"
#include "util/grid.h"

namespace fernmarch::bridge {
namespace {

// An event about the request's entity, attributed to `entity` (the stored
// record at the moment of the lookup): its species and simulation region, or
// no species and region (0, 0) when it is not stored.
store::Event AttributedEvent(const v1::EntityEventRequest& request, double worldTime,
                             const std::optional<store::EcoEntity>& entity, std::string data) {
  store::Event event;
  event.Type = request.event_type();
  event.WorldTime = worldTime;
  event.DataJSON = std::move(data);
  event.UUID = request.uuid();
  if (entity.has_value()) {
    event.SpeciesID = entity->SpeciesID;
    const auto [chunkX, chunkZ] = entity->ChunkKey();
    event.RegionX = util::ChunkToRegion(chunkX);
    event.RegionZ = util::ChunkToRegion(chunkZ);
  }
  return event;
}

// {"cause":"..."} with the cause quoted by util::QuoteJson: the log's quoted
// text, which is JSON for ordinary text, with the few escapes JSON lacks
// written as JSON ones, so that the data of an event always parses, whatever
// bytes the game sent.
std::string CauseDocument(const std::string& cause) {
  return fmt::format("{{\"cause\":{}}}", util::QuoteJson(cause));
}

// The data of a death: nothing for no cause, a cause that is itself JSON as
// it stands, any other cause wrapped.
std::string DeathData(const std::string& cause) {
  if (cause.empty()) return "";
  if (cause.front() == '{' || cause.front() == '[') return cause;
  return CauseDocument(cause);
}

// A creature the game created on its own, with the values every such
// registration gets.
store::EcoEntity RegisteredEntity(const RegistrationData& data) {
  store::EcoEntity entity;
  entity.UUID = data.uuid;
  entity.SpeciesID = data.speciesID;
  entity.OwnerModID = "fernmarch";
  entity.X = data.x;
  entity.Y = data.y;
  entity.Z = data.z;
  entity.SimState = "idle";
  entity.Health = 20;
  entity.Saturation = 10;
  entity.VsCode = data.vsEntityCode;
  return entity;
}

// Longest text a log line repeats from a request.
constexpr size_t kMaxLoggedBytes = 1024;

// `text` as a log line shows it: whole when short, else its first
// kMaxLoggedBytes bytes and its length.
std::string Clipped(const std::string& text) {
  if (text.size() <= kMaxLoggedBytes) return text;
  return fmt::format("{}... ({} bytes)", std::string_view(text).substr(0, kMaxLoggedBytes),
                     text.size());
}

}  // namespace

grpc::Status FernmarchService::EntityEvent(grpc::ServerContext*,
                                           const v1::EntityEventRequest* request,
                                           v1::EntityEventResponse* response) {
  const std::string& uuid = request->uuid();
  const std::string& type = request->event_type();
  const std::string& cause = request->cause();
  logger_.Logf("EntityEvent: uuid={}, type={}, cause={}", Clipped(uuid), Clipped(type),
               Clipped(cause));
  response->set_acknowledged(true);

  // The time of a recorded event. One that is not finite never enters the
  // event log: it is recorded as 0, and the event itself still counts.
  auto eventTime = [&] {
    FiniteGuard guard(logger_, "EntityEvent");
    return guard.AcceptWorldTime(request->world_time()) ? request->world_time() : 0.0;
  };

  if (type == "tame") {
    persistEvent(AttributedEvent(*request, eventTime(), entityStore_.Get(uuid), ""));
  } else if (type == "breed") {
    persistEvent(
        AttributedEvent(*request, eventTime(), entityStore_.Get(uuid), request->addon_data_json()));
  } else if (type == "death") {
    const std::optional<store::EcoEntity> entity = entityStore_.Get(uuid);
    forgetCreature(uuid);
    store::Event event = AttributedEvent(*request, eventTime(), entity, DeathData(cause));
    if (entity.has_value()) {
      const auto [chunkX, chunkZ] = entity->ChunkKey();
      simEngine_.ReportDeath(entity->SpeciesID, chunkX, chunkZ);
      if (cause.starts_with("player")) {
        simEngine_.ReportPlayerKill(entity->SpeciesID, chunkX, chunkZ);
      }
    }
    persistEvent(std::move(event));
  } else if (type == "damage") {
    persistEvent(AttributedEvent(*request, eventTime(), entityStore_.Get(uuid), cause));
  } else if (type == "spawn-test") {
    handleSpawnTest(*request);
  } else if (type == "spawn-failed") {
    simEngine_.ConfirmSpawn(uuid);
    // The creature is still stored: attribute first, then forget it.
    store::Event event =
        AttributedEvent(*request, eventTime(), entityStore_.Get(uuid), CauseDocument(cause));
    forgetCreature(uuid);
    persistEvent(std::move(event));
  } else if (type == "spawn-confirmed") {
    simEngine_.ConfirmSpawn(uuid);
    persistEvent(AttributedEvent(*request, eventTime(), entityStore_.Get(uuid), ""));
  } else if (type == "trader-observed") {
    handleTraderObserved(*request);
  }
  // Any other type is acknowledged and ignored.
  return grpc::Status::OK;
}

void FernmarchService::persistEvent(store::Event event) {
  // Long data would be kept in the log, stored and sent to every stream:
  // it is refused, and the event goes on without it.
  if (event.DataJSON.size() > kMaxEventDataBytes) {
    logger_.Logf(
        "Warning: EntityEvent: dropped the data of a {} event for uuid {}: {} bytes, more than "
        "the {} allowed",
        util::Quote(event.Type), util::Quote(event.UUID.substr(0, 64)), event.DataJSON.size(),
        kMaxEventDataBytes);
    event.DataJSON.clear();
  }
  eventLog_.Push(event);
  // A failed append leaves the event in the log, and it is still broadcast.
  persistStep("failed to persist event", [&](persist::DB& db) { return db.AppendEvent(event); });
  v1::EcosystemEvent message;
  message.set_event_type(std::move(event.Type));
  message.set_world_time(event.WorldTime);
  message.set_data_json(std::move(event.DataJSON));
  message.set_entity_uuid(std::move(event.UUID));
  message.set_species_id(std::move(event.SpeciesID));
  message.set_region_x(event.RegionX);
  message.set_region_z(event.RegionZ);
  broadcaster_.Broadcast(std::move(message));
}

void FernmarchService::handleSpawnTest(const v1::EntityEventRequest& request) {
  if (request.addon_data_json().empty()) return;
  util::StatusOr<RegistrationData> data = ParseRegistrationData(request.addon_data_json());
  if (!data.ok()) {
    logger_.Logf("spawn-test: failed to parse data: {}", data.status().message());
    return;
  }
  entityStore_.Add(RegisteredEntity(*data));
  logger_.Logf("spawn-test: created entity uuid={} species={} code={} at ({:.0f},{:.0f},{:.0f})",
               data->uuid, data->speciesID, data->vsEntityCode, data->x, data->y, data->z);
}

void FernmarchService::handleTraderObserved(const v1::EntityEventRequest& request) {
  if (request.addon_data_json().empty()) return;
  util::StatusOr<RegistrationData> data = ParseRegistrationData(request.addon_data_json());
  if (!data.ok()) {
    logger_.Logf("trader-observed: failed to parse data: {}", data.status().message());
    return;
  }
  const bool known = entityStore_.Update(data->uuid, [&](store::EcoEntity& entity) {
    entity.X = data->x;
    entity.Y = data->y;
    entity.Z = data->z;
  });
  if (known) return;
  store::EcoEntity trader = RegisteredEntity(*data);
  trader.Tags = std::vector<std::string>{"trader"};
  entityStore_.Add(std::move(trader));
  logger_.Logf("trader-observed: registered trader uuid={} code={} at ({:.0f},{:.0f},{:.0f})",
               data->uuid, data->vsEntityCode, data->x, data->y, data->z);
}

void FernmarchService::RegisterOn(grpc::ServerBuilder& builder) {
  builder.RegisterService(this);
  broadcaster_.AddCompletionQueues(builder);
}

void FernmarchService::ServeEventStreams() {
  broadcaster_.ServeStreams(
      [this](grpc::ServerContext* context, v1::EventStreamRequest* request,
             EventBroadcaster::StreamWriter* writer, grpc::CompletionQueue* callQueue,
             grpc::ServerCompletionQueue* arrivals,
             void* tag) { RequestEventStream(context, request, writer, callQueue, arrivals, tag); },
      [this](const v1::EventStreamRequest& request) { return admitEventStream(request); },
      [this] { openStreams_.fetch_sub(1); });
}

std::optional<grpc::Status> FernmarchService::admitEventStream(
    const v1::EventStreamRequest& request) {
  // Every open stream holds a call and a subscription: beyond the limit a
  // stream is refused rather than opened.
  if (openStreams_.fetch_add(1) >= maxEventStreams_) {
    openStreams_.fetch_sub(1);
    logger_.Logf("Warning: EventStream refused for server_id={}: {} streams open (limit {})",
                 util::Quote(request.server_id()), maxEventStreams_, maxEventStreams_);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        fmt::format("too many open event streams (limit {})", maxEventStreams_));
  }
  logger_.Logf("EventStream opened by server_id={} (filter: {})", request.server_id(),
               util::List(request.event_types()));
  return std::nullopt;
}

}  // namespace fernmarch::bridge
