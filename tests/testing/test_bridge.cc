/*
 * Hosts the bridge service inside the test program on a loopback port and calls it through a real
 * gRPC channel, so requests pass the same interceptor and serialization as remote ones. The
 * constructor builds the metrics, then the components, loads them, registers the service, starts
 * the server and finally opens the client; the destructor undoes this from the client inwards.
 * Every call wrapper goes through newContext() for its deadline. The static Make functions build
 * requests with fixed values that tests can assert on, the larger ones from the smaller: a
 * handshake contains MakeSpecies, a chunk load MakeTerrain.
 */
#include "testing/test_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "app/flags.h"

namespace fernmarch::testing {
namespace {

// Bounds each wrapped call, so a handler that hangs ends in DEADLINE_EXCEEDED and a failed test
// rather than a stuck test program.
constexpr auto kCallDeadline = std::chrono::seconds(30);

app::Flags TestFlags() {
  app::Flags flags;
  flags.port = 0;
  flags.noWeb = true;
  return flags;
}

}  // namespace

app::Flags TestBridge::Flags() { return TestFlags(); }

// Spawning and breeding get different seeds, each set explicitly, so tests that rely on the
// default options start from the same seeds on every run.
simulation::EngineOptions TestBridge::FixedSeeds() {
  simulation::EngineOptions options;
  options.spawnSeed = 1;
  options.breedingSeed = 2;
  return options;
}

TestBridge::TestBridge(simulation::EngineOptions engineOptions)
    : TestBridge(TestFlags(), std::move(engineOptions)) {}

// The metrics come first because the engine options are passed through them below, before the
// components exist. They are also declared before components_, and so outlive them.
TestBridge::TestBridge(const app::Flags& flags, simulation::EngineOptions engineOptions)
    : metrics_(std::make_unique<app::ServerMetrics>()) {
  // Works on a copy so that the caller's flags stay as they were while port and dashboard are
  // overridden.
  app::Flags used = flags;
  used.port = 0;
  used.noWeb = true;
  components_ = std::make_unique<app::Components>(
      used, logs_.logger(), metrics_->WithTickObserver(std::move(engineOptions)));
  // ADD_FAILURE marks the test as failed but does not leave the constructor, so the rest of the
  // bridge is still built and the accessors have objects to return.
  if (util::Status status = components_->ConnectAndLoad(); !status.ok()) {
    ADD_FAILURE() << "the test bridge's components did not load: " << status.message();
  }
  components_->RegisterTestSpeciesIfAsked();
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free port. gRPC writes the chosen number to port_ only during
  // BuildAndStart, so it must not be read before that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  // As the process does, but quicker: a connection that stops answering
  // pings is closed, and its calls cancelled, within about a second.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 250);
  // A silent peer is given up after 250 ms without activity plus 500 ms without an answer to the
  // ping, 750 ms in all.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 500);
  // Pings are also sent on connections that have no call in flight.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's limit on pings sent without data in between; with a limit, an idle stream
  // would stop being probed after a few of them.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  // Interceptors have to be handed to the builder before BuildAndStart; they cannot be added to a
  // running server.
  interceptors.push_back(metrics_->calls().NewInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  components_->CreateService().RegisterOn(builder);
  metrics_->WatchComponents(*components_);
  server_ = builder.BuildAndStart();
  // A null server means the start failed, and port 0 that the address was not bound. Either fails
  // the test here, with a clearer message than the failing calls that would follow.
  if (server_ == nullptr || port_ == 0) {
    ADD_FAILURE() << "the test bridge's server did not start";
  } else {
    components_->service().ServeEventStreams();
  }
  // Creating a channel does not connect yet; the connection is made when the first call needs it.
  channel_ =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  stub_ = v1::FernmarchService::NewStub(channel_);
}

TestBridge::~TestBridge() {
  // The client goes first: the stub holds a reference to the channel, so both are dropped to let
  // the connection close before the server shuts down. A test that kept its own copy of channel()
  // keeps the connection alive longer.
  stub_.reset();
  channel_.reset();
  if (server_ != nullptr) {
    // Calls still running get five seconds to finish and are cancelled after that, so a stream
    // left open cannot block the destructor forever.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
    components_->service().StopEventStreams();
  }
  // The server holds a plain pointer to the registered service, so it must be destroyed before the
  // components that own that service.
  server_.reset();
  components_.reset();
}

// A ClientContext serves one call only and can be neither copied nor moved, hence a new one on the
// heap each time. The deadline counts from this moment, so the context should be made right before
// its call.
std::unique_ptr<grpc::ClientContext> TestBridge::newContext() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return context;
}

grpc::Status TestBridge::Handshake(const v1::HandshakeRequest& request,
                                   v1::HandshakeResponse* response) {
  // The temporary context lives until the end of this full expression, and the call blocks until
  // it has finished, so the raw pointer stays valid throughout. The other wrappers rely on the
  // same thing.
  return stub_->Handshake(newContext().get(), request, response);
}

grpc::Status TestBridge::Heartbeat(const v1::HeartbeatRequest& request,
                                   v1::HeartbeatResponse* response) {
  return stub_->Heartbeat(newContext().get(), request, response);
}

grpc::Status TestBridge::ChunkLoaded(const v1::ChunkLoadedRequest& request,
                                     v1::ChunkLoadedResponse* response) {
  return stub_->ChunkLoaded(newContext().get(), request, response);
}

grpc::Status TestBridge::ChunkUnloaded(const v1::ChunkUnloadedRequest& request,
                                       v1::ChunkUnloadedResponse* response) {
  return stub_->ChunkUnloaded(newContext().get(), request, response);
}

grpc::Status TestBridge::ExportTerrain(const v1::ExportTerrainRequest& request,
                                       v1::ExportTerrainResponse* response) {
  return stub_->ExportTerrain(newContext().get(), request, response);
}

grpc::Status TestBridge::EntityEvent(const v1::EntityEventRequest& request,
                                     v1::EntityEventResponse* response) {
  return stub_->EntityEvent(newContext().get(), request, response);
}

grpc::Status TestBridge::QueryTerrain(const v1::QueryTerrainRequest& request,
                                      v1::QueryTerrainResponse* response) {
  return stub_->QueryTerrain(newContext().get(), request, response);
}

grpc::Status TestBridge::ExportRegionData(const v1::ExportRegionDataRequest& request,
                                          v1::ExportRegionDataResponse* response) {
  return stub_->ExportRegionData(newContext().get(), request, response);
}

grpc::Status TestBridge::QueryPatches(const v1::QueryPatchesRequest& request,
                                      v1::QueryPatchesResponse* response) {
  return stub_->QueryPatches(newContext().get(), request, response);
}

grpc::Status TestBridge::QueryEntities(const v1::QueryEntitiesRequest& request,
                                       v1::QueryEntitiesResponse* response) {
  return stub_->QueryEntities(newContext().get(), request, response);
}

grpc::Status TestBridge::QueryPopulation(const v1::QueryPopulationRequest& request,
                                         v1::QueryPopulationResponse* response) {
  return stub_->QueryPopulation(newContext().get(), request, response);
}

grpc::Status TestBridge::SyncEntities(const v1::SyncEntitiesRequest& request,
                                      v1::SyncEntitiesResponse* response) {
  return stub_->SyncEntities(newContext().get(), request, response);
}

grpc::Status TestBridge::UpdatePlayers(const v1::UpdatePlayersRequest& request,
                                       v1::UpdatePlayersResponse* response) {
  return stub_->UpdatePlayers(newContext().get(), request, response);
}

grpc::Status TestBridge::SyncSettlements(const v1::SyncSettlementsRequest& request,
                                         v1::SyncSettlementsResponse* response) {
  return stub_->SyncSettlements(newContext().get(), request, response);
}

grpc::Status TestBridge::CreateWorkOrder(const v1::CreateWorkOrderRequest& request,
                                         v1::CreateWorkOrderResponse* response) {
  return stub_->CreateWorkOrder(newContext().get(), request, response);
}

grpc::Status TestBridge::ReportConstructionProgress(const v1::ReportProgressRequest& request,
                                                    v1::ReportProgressResponse* response) {
  return stub_->ReportConstructionProgress(newContext().get(), request, response);
}

v1::SpeciesConfig TestBridge::MakeSpecies(const std::string& speciesId, const std::string& code) {
  v1::SpeciesConfig species;
  species.set_species_id(speciesId);
  // Asking for the mutable message also marks the population block as present, which a reader can
  // tell apart from a species without one.
  v1::PopulationConfig* population = species.mutable_population();
  population->set_growth_rate(0.1f);
  population->set_base_carrying_capacity(50);
  population->set_min_population(2);
  population->set_max_population(100);
  v1::WeightedVsEntityCode* weighted = species.add_vs_entity_codes();
  weighted->set_code(code);
  weighted->set_weight(1);
  return species;
}

v1::HandshakeRequest TestBridge::MakeHandshake(const std::string& serverId,
                                               std::vector<v1::SpeciesConfig> species) {
  v1::HandshakeRequest request;
  request.set_server_id(serverId);
  request.set_world_time(100);
  request.set_current_season("spring");
  request.set_default_spawn_x(10);
  request.set_default_spawn_z(-20);
  v1::AddonConfig* addon = request.add_addons();
  addon->set_mod_id("testmod");
  addon->set_version("1.0");
  // The vector was taken by value, so its entries can be moved into the request. An empty vector
  // gives an addon without species.
  for (v1::SpeciesConfig& config : species) *addon->add_species() = std::move(config);
  return request;
}

v1::HandshakeRequest TestBridge::MakeHandshake(const std::string& serverId,
                                               const std::string& speciesId) {
  // The braces make a vector of one species, which selects the other overload. A speciesId of
  // "wolf" gets the entity code "game:wolf".
  return MakeHandshake(serverId, {MakeSpecies(speciesId, "game:" + speciesId)});
}

v1::ChunkTerrainData TestBridge::MakeTerrain() {
  v1::ChunkTerrainData terrain;
  terrain.add_rain_height_map(300);
  terrain.add_rain_height_map(64);
  terrain.set_temperature(12.5f);
  terrain.set_rainfall(0.5f);
  terrain.set_biome_hint("forest");
  terrain.set_avg_height(110);
  terrain.set_height_variance(3);
  terrain.set_forest_density(0.6f);
  terrain.set_shrub_density(0.2f);
  return terrain;
}

v1::ChunkLoadedRequest TestBridge::MakeChunkLoad(int32_t chunkX, int32_t chunkZ, bool withTerrain,
                                                 const std::vector<std::string>& existingUUIDs) {
  v1::ChunkLoadedRequest request;
  request.set_chunk_x(chunkX);
  request.set_chunk_z(chunkZ);
  // Without terrain the field stays unset, which the receiver can distinguish from terrain whose
  // values are all zero.
  if (withTerrain) *request.mutable_terrain() = MakeTerrain();
  // Only the uuid of each entity is filled in; its other fields keep their defaults. Duplicates in
  // the list are passed on as they are.
  for (const std::string& uuid : existingUUIDs) request.add_existing_entities()->set_uuid(uuid);
  return request;
}

v1::EntityEventRequest TestBridge::MakeEntityEvent(const std::string& uuid,
                                                   const std::string& eventType,
                                                   const std::string& cause, double worldTime,
                                                   const std::string& addonDataJson) {
  v1::EntityEventRequest request;
  request.set_uuid(uuid);
  request.set_event_type(eventType);
  request.set_cause(cause);
  request.set_world_time(worldTime);
  request.set_addon_data_json(addonDataJson);
  return request;
}

// The calendar fields are constants and do not follow `worldTime`, so two heartbeats at different
// times still carry the same date and hour.
v1::HeartbeatRequest TestBridge::MakeHeartbeat(double worldTime) {
  v1::HeartbeatRequest request;
  request.set_world_time(worldTime);
  request.set_year(3);
  request.set_month(4);
  request.set_day_of_month(5);
  request.set_hour_of_day(6.5f);
  return request;
}

v1::ExportRegionDataRequest TestBridge::MakeRegionExport(int32_t regionX, int32_t regionZ,
                                                         uint8_t temperature, uint8_t rainfall,
                                                         uint8_t forest, uint8_t shrub) {
  constexpr size_t kPixels = 256;
  v1::ExportRegionDataRequest request;
  request.set_region_x(regionX);
  request.set_region_z(regionZ);
  // The climate map interleaves three bytes per pixel, temperature, rainfall and a zero, so 256
  // pixels make 768 bytes. The zero is appended as a character, because a string literal would end
  // at it.
  std::string climate;
  for (size_t i = 0; i < kPixels; ++i) {
    climate.push_back(static_cast<char>(temperature));
    climate.push_back(static_cast<char>(rainfall));
    climate.push_back('\0');
  }
  request.set_climate_map(climate);
  // The forest and shrub maps have one byte per pixel, 256 each. The cast to char keeps the bit
  // pattern, so a value of 200 is still the byte 200 when read as unsigned.
  request.set_forest_map(std::string(kPixels, static_cast<char>(forest)));
  request.set_shrub_map(std::string(kPixels, static_cast<char>(shrub)));
  return request;
}

}  // namespace fernmarch::testing
