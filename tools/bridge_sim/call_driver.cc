/*
 * Plays one game server against the Fernmarch service over gRPC and checks that the two agree on
 * the world. Setup shakes hands and loads the first chunks; each Tick then advances the clock,
 * moves creatures and players and sends the changes; Finish syncs once more and compares both
 * sides. The ledger holds the game's creatures and `loaded_` the chunks in play: requests are
 * built from them, and answers are applied back to them. Contradictions seen on the way are
 * counted in `tally_`, the final comparison in `verification_`. The event stream runs on its own
 * thread and shares its context, running flag and event counts with the driver under `streamMu_`.
 */
#include "call_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace fernmarch::bridge_sim {
namespace {

namespace v1 = fernmarch::v1;
using Clock = std::chrono::steady_clock;

constexpr double kCreatureStep = 2.0;   // blocks per tick
constexpr double kWanderRadius = 24.0;  // blocks around the anchor
// Budget of one randomEvents call, shared by player kills and all other creature events. Spawn
// confirmations, spawn failures and visitor registrations are sent outside it.
constexpr int kMaxEventsPerTick = 24;

// The tags are read by position: {"settlement", "v1", "smith"} gives "v1", while {"smith",
// "settlement"} gives an empty string. An empty result marks a creature that belongs to no
// village, and movement, hunting and the alive counts all branch on that.
std::string VillageOfTags(const std::vector<std::string>& tags) {
  if (tags.size() >= 2 && tags[0] == "settlement") return tags[1];
  return {};
}

// Finds the tag at any position, unlike VillageOfTags. In verify this lets a creature tagged
// "settlement" without a village id still be sorted as a settler.
bool HasTag(const std::vector<std::string>& tags, const std::string& tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Heights are appended, so `out` must be a fresh message; a second fill would double the height
// map. Chunk loads and terrain exports both go through here, which keeps what is sent in line with
// what checkTerrain expects back.
void FillTerrain(const ChunkTerrain& terrain, v1::ChunkTerrainData* out) {
  for (int32_t height : terrain.heights) out->add_rain_height_map(height);
  out->set_temperature(terrain.temperature);
  out->set_rainfall(terrain.rainfall);
  out->set_has_water(terrain.hasWater);
  out->set_biome_hint(terrain.biomeHint);
  out->set_avg_height(terrain.avgHeight);
  out->set_height_variance(terrain.heightVariance);
  out->set_forest_density(terrain.forestDensity);
  out->set_shrub_density(terrain.shrubDensity);
  (*out->mutable_annotations())["generator"] = "fernmarch-bridge-sim";
}

}  // namespace

// Sums only the differences that have no accepted explanation. Creatures past their lifespan,
// offspring and settlers in unloaded chunks are reported in the text but do not count here.
uint64_t Verification::Problems() const {
  return missingOnServer + unexplainedOnServer + positionMismatches + patchesVanished +
         villagesShort;
}

std::string Verification::Text() const {
  if (!ran) return fmt::format("verification skipped: {}", skippedReason);
  return fmt::format(
      "verification: server holds {} entities in the world, the game {} ({} matched); "
      "missing on the server {} (+{} past their lifespan); on the server only: {} offspring, {} "
      "settlers in unloaded chunks, {} unexplained; {} position mismatches; patches {} seen, {} "
      "on the server covering {} chunks, {} vanished; {}",
      serverEntities, gameCreatures, matched, missingOnServer, agedOut, offspringOnServer,
      settlersOnServer, unexplainedOnServer, positionMismatches, patchesSeen, patchesOnServer,
      patchChunks, patchesVanished,
      villagesSynced ? fmt::format("villages {} with {} settlers, {} short", villages,
                                   settlersTotal, villagesShort)
                     : std::string("villages never synced"));
}

// The parameter is moved into `options_` first, so the later initializers read `options_`.
// `movement_` is built from `world_` and therefore has to be initialized after it. Both random
// seeds derive from the world seed, yet differ from each other: seed 2 gives 69 for movement and
// 279 for events.
CallDriver::CallDriver(DriverOptions options, Stats& stats)
    : options_(std::move(options)),
      stats_(stats),
      world_(options_.shape),
      calendar_(options_.startTime, options_.hoursPerTick),
      movement_(
          [&] {
            // Players keep 6 chunks from the world's edge, so every chunk
            // they load lies inside the world.
            Bounds bounds{world_.MinChunkX() * 32.0, world_.MinChunkZ() * 32.0,
                          (world_.MaxChunkX() + 1) * 32.0, (world_.MaxChunkZ() + 1) * 32.0};
            // The margin is 192 blocks a side and is taken per axis only if the world is wider
            // than 384 blocks, so that the minimum cannot pass the maximum. A world 12 chunks wide
            // (384) keeps its full bounds; one of 13 chunks (416) leaves a strip of 32 blocks to
            // walk in.
            const double margin = 6 * 32.0;
            if (bounds.maxX - bounds.minX > 2 * margin) {
              bounds.minX += margin;
              bounds.maxX -= margin;
            }
            if (bounds.maxZ - bounds.minZ > 2 * margin) {
              bounds.minZ += margin;
              bounds.maxZ -= margin;
            }
            return bounds;
          }(),
          options_.shape.seed * 31 + 7),
      random_(options_.shape.seed * 131 + 17) {
  grpc::ChannelArguments args;
  // A connection of its own per driver, as separate game servers would have.
  args.SetString("fernmarch.bridge_sim.world", options_.worldId + "/" + options_.shape.idPrefix);
  // gRPC may share one connection between channels with the same target and equal arguments, which
  // is why the argument above has to differ per driver. Creating the channel does not wait for a
  // connection: an unreachable server first shows as a failed handshake.
  channel_ = grpc::CreateCustomChannel(options_.address, grpc::InsecureChannelCredentials(), args);
  stub_ = v1::FernmarchService::NewStub(channel_);
  // `players_` keeps the order of `world_.Players()`. Later code pairs the two by index to find a
  // walker's uid and name, so neither may be reordered or filtered alone.
  for (const PlayerPlan& player : world_.Players()) {
    Walker walker;
    walker.at = {player.x, player.z};
    walker.target = movement_.PickWaypoint();
    players_.push_back(walker);
  }
  // One construction site per village, at the same index as in `world_.Villages()`.
  construction_.resize(world_.Villages().size());
  worldTime_ = calendar_.Now();
}

// Destroying a std::thread that is still joinable ends the program, so the stream has to be
// cancelled and joined here. After Finish there is nothing left to stop and this does nothing.
CallDriver::~CallDriver() { stopStream(); }

// A chunk index names the chunk's low edge, so the upper bound needs one chunk more: chunks -2 to
// 1 span blocks -64 to 64. The maximum is thus one past the last block.
Bounds CallDriver::WorldBox() const {
  return {world_.MinChunkX() * 32.0, world_.MinChunkZ() * 32.0, (world_.MaxChunkX() + 1) * 32.0,
          (world_.MaxChunkZ() + 1) * 32.0};
}

// The one path for unary calls: it sets the deadline, measures the time and records the outcome,
// failures included. Nothing is retried here; on false the response must not be used, and each
// caller decides what a failure means for its own state.
template <typename Request, typename Response>
bool CallDriver::call(Method method,
                      grpc::Status (Stub::*fn)(grpc::ClientContext*, const Request&, Response*),
                      const Request& request, Response* response) {
  // A ClientContext serves a single call, so each call makes its own. The deadline is a point in
  // wall-clock time, while the duration is taken from the steady clock, which clock adjustments do
  // not disturb.
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + options_.callDeadline);
  const auto start = Clock::now();
  const grpc::Status status = ((*stub_).*fn)(&context, request, response);
  stats_.Record(method, status.error_code(), Clock::now() - start);
  return status.ok();
}

// ---- Setup ------------------------------------------------------------------

void CallDriver::Setup() {
  // A failed handshake leaves `setUp_` false, and the next Tick runs Setup again from the start.
  if (!handshake()) return;
  setUp_ = true;
  ensureStream();
  exportClimate();
  queryPatches();
  updatePlayers();
  // Chunks have to be loaded before the visitors and settlements below: registerVisitors skips a
  // visitor whose chunk is not loaded, and syncSettlements counts a settler handed out in an
  // unloaded chunk as a mismatch.
  updateChunks();
  heartbeat();
  registerVisitors();
  syncSettlements();
  // `loaded_` stays empty if no chunk load succeeded, and then there is no first element to check.
  if (!loaded_.empty()) checkTerrain(*loaded_.begin());
  publishProgress();
}

bool CallDriver::handshake() {
  v1::HandshakeRequest request;
  request.set_server_id(options_.worldId);
  request.set_world_seed(std::to_string(options_.shape.seed));
  request.set_world_time(calendar_.Now());
  request.set_current_season(Calendar::Season(calendar_.Now()));
  *request.add_addons() = catalog_.Addon();
  request.set_default_spawn_x(world_.SpawnX());
  request.set_default_spawn_z(world_.SpawnZ());
  request.set_hours_per_day(static_cast<float>(Calendar::kHoursPerDay));
  request.set_days_per_month(Calendar::kDaysPerMonth);
  // 9 days times 12 months, so 108 days to a year.
  request.set_days_per_year(Calendar::kDaysPerMonth * Calendar::kMonthsPerYear);
  v1::HandshakeResponse response;
  // Both must hold: the call itself went through, and the server's answer accepts the bridge.
  return call(Method::kHandshake, &Stub::Handshake, request, &response) && response.success();
}

// Each region is a call of its own. One that fails is left out of the tally and the remaining
// regions are still sent.
void CallDriver::exportClimate() {
  for (const ClimateExport& region : world_.ClimateExports()) {
    v1::ExportRegionDataRequest request;
    request.set_region_x(region.regionX);
    request.set_region_z(region.regionZ);
    request.set_climate_map(region.climateMap);
    request.set_forest_map(region.forestMap);
    request.set_shrub_map(region.shrubMap);
    // The game's own idea of where deer are plentiful: the forest map.
    (*request.mutable_animal_density_maps())[SpeciesCatalog::kPreyId] = region.forestMap;
    v1::ExportRegionDataResponse response;
    if (call(Method::kExportRegionData, &Stub::ExportRegionData, request, &response)) {
      ++tally_.regionsExported;
      // The sum serves verify as a lower bound for the chunks that patches cover at the end. A
      // negative count is taken as 0, since converting it to an unsigned value would give a huge
      // number.
      tally_.exportedCoveredChunks +=
          static_cast<uint64_t>(std::max(0, response.patches_affected()));
    }
  }
}

// ---- The tick -----------------------------------------------------------------

void CallDriver::Tick() {
  // While the handshake fails, neither the tick count nor the clock moves, so simulated time
  // begins with the first tick after a successful setup. That tick goes on below right after
  // Setup.
  if (!setUp_) {
    Setup();
    if (!setUp_) return;
  }
  ++ticks_;
  // The clock moves first so that every request of this tick carries the new time. Creatures then
  // move before they are synced, and players before their positions are sent and the chunks around
  // them are updated. Spawns in syncEntities are therefore judged by the chunks loaded in the
  // previous tick.
  calendar_.Advance();
  ensureStream();
  heartbeat();
  moveCreatures();
  syncEntities();
  movePlayers();
  updatePlayers();
  updateChunks();
  randomEvents();
  // With these periods, settlements sync on ticks 10, 20 and 30, construction runs on even ticks,
  // queries on every fifth, and terrain exports on 5, 15 and 25, so an export never shares a tick
  // with a settlement sync.
  if (ticks_ % 10 == 0) syncSettlements();
  if (ticks_ % 2 == 0) construction();
  if (ticks_ % 5 == 0) queries();
  if (ticks_ % 10 == 5) exportTerrain();
  publishProgress();
}

void CallDriver::heartbeat() {
  const GameDate date = calendar_.Date();
  v1::HeartbeatRequest request;
  request.set_world_time(calendar_.Now());
  request.set_year(date.year);
  request.set_month(date.month);
  request.set_day_of_month(date.dayOfMonth);
  request.set_hour_of_day(date.hourOfDay);
  v1::HeartbeatResponse response;
  // On failure the entity count of the last answered heartbeat stays in place.
  if (call(Method::kHeartbeat, &Stub::Heartbeat, request, &response)) {
    serverEntities_ = response.entity_count();
  }
}

void CallDriver::moveCreatures() {
  for (const std::string& uuid : ledger_.Uuids()) {
    const Creature& creature = *ledger_.Get(uuid);
    // A creature in an unloaded chunk stands still: it exists only in that chunk's save, and its
    // position has to remain the one the server was told at unload.
    if (!loaded_.count(Movement::ChunkOf({creature.x, creature.z}))) continue;
    // Villagers keep within 12 blocks of their anchor, other creatures within 24.
    const double radius = creature.villageId.empty() ? kWanderRadius : 12.0;
    const Point next =
        movement_.Wander({creature.x, creature.z}, creature.anchor, radius, kCreatureStep);
    // Creatures stay in loaded chunks; a step into an unloaded one is not
    // taken.
    if (!loaded_.count(Movement::ChunkOf(next))) continue;
    ledger_.MoveTo(uuid, next.x, world_.HeightAt(next.x, next.z) + 1, next.z);
  }
}

// The shared form in which syncs, chunk loads and chunk unloads report a creature. It carries what
// can change, not species, tags or birth time. Home fields are set only if the creature has a home
// state, so coordinates without meaning are not sent.
v1::VsEntityState CallDriver::stateOf(const Creature& creature) const {
  v1::VsEntityState state;
  state.set_uuid(creature.uuid);
  state.set_x(creature.x);
  state.set_y(creature.y);
  state.set_z(creature.z);
  state.set_health(creature.health);
  state.set_saturation(creature.saturation);
  state.set_current_ai_task(creature.villageId.empty() ? "wander" : "work");
  state.set_addon_data_json(creature.addonDataJson);
  if (!creature.homeState.empty()) {
    state.set_home_x(creature.homeX);
    state.set_home_y(creature.homeY);
    state.set_home_z(creature.homeZ);
    state.set_home_state(creature.homeState);
  }
  return state;
}

// Turns a creature handed out by the server into a ledger record. The village id is derived from
// the tags, so the tags have to be copied before that step.
Creature CallDriver::fromProto(const v1::EcoEntityData& entity) const {
  Creature creature;
  creature.uuid = entity.uuid();
  creature.speciesId = entity.species_id();
  creature.ownerModId = entity.owner_mod_id();
  creature.vsCode = entity.vs_entity_code();
  creature.addonDataJson = entity.addon_data_json();
  creature.tags.assign(entity.tags().begin(), entity.tags().end());
  creature.parentUuid = entity.parent_uuid();
  creature.x = entity.x();
  creature.y = entity.y();
  creature.z = entity.z();
  creature.health = entity.health();
  creature.saturation = entity.saturation();
  creature.birthTime = entity.birth_time();
  creature.anchor = {entity.x(), entity.z()};
  if (entity.has_home()) {
    creature.homeState = entity.home().state();
    creature.homeX = entity.home().x();
    creature.homeY = entity.home().y();
    creature.homeZ = entity.home().z();
    // The anchor starts at the spawn position and moves to the home only once a place is chosen. A
    // "seeking" creature has none yet, so its home coordinates must not pull it anywhere.
    if (!creature.homeState.empty() && creature.homeState != "seeking") {
      creature.anchor = {creature.homeX, creature.homeZ};
    }
  }
  creature.villageId = VillageOfTags(creature.tags);
  return creature;
}

// Reports creatures in loaded chunks, then applies the answer in a fixed order: despawns, home
// updates, spawns. If the call fails the ledger stays as it was, and the next sync sends the
// states then current.
void CallDriver::syncEntities() {
  v1::SyncEntitiesRequest request;
  request.set_world_time(calendar_.Now());
  for (const auto& [uuid, creature] : ledger_.All()) {
    if (loaded_.count(Movement::ChunkOf({creature.x, creature.z}))) {
      *request.add_entities() = stateOf(creature);
    }
  }
  v1::SyncEntitiesResponse response;
  if (!call(Method::kSyncEntities, &Stub::SyncEntities, request, &response)) return;
  // A despawn counts only if the ledger held the creature; an unknown or repeated uuid changes
  // nothing.
  for (const std::string& uuid : response.despawn_uuids()) {
    if (ledger_.Remove(uuid)) ++tally_.despawns;
  }
  for (const v1::EntityStateUpdate& update : response.updates()) {
    // Despawns were applied above, so an update for a creature removed by the same answer finds
    // nothing and is skipped.
    Creature* creature = ledger_.Mutable(update.uuid());
    if (creature == nullptr || !update.has_home()) continue;
    ++tally_.homeUpdates;
    creature->homeState = update.home().state();
    creature->homeX = update.home().x();
    creature->homeY = update.home().y();
    creature->homeZ = update.home().z();
    if (creature->homeState == "seeking") {
      // The game looks for a spot near the creature and reports it with the
      // next sync as being established.
      const Point spot =
          movement_.Near({creature->x, creature->z}, catalog_.HomeRadius(creature->speciesId));
      // A spot outside the loaded chunks is dropped. The creature then stays "seeking" and is
      // reported so with the next sync; a later update in that state draws another spot.
      if (loaded_.count(Movement::ChunkOf(spot))) {
        creature->homeState = "establishing";
        creature->homeX = spot.x;
        creature->homeY = world_.HeightAt(spot.x, spot.z) + 1;
        creature->homeZ = spot.z;
        creature->anchor = spot;
        ++tally_.homesChosen;
      }
    } else if (!creature->homeState.empty()) {
      creature->anchor = {creature->homeX, creature->homeZ};
    }
  }
  // An answer that hands out a creature and despawns it too leaves it
  // removed on the server: the game does not spawn it, and counts the
  // contradiction.
  const std::set<std::string> despawned(response.despawn_uuids().begin(),
                                        response.despawn_uuids().end());
  for (const v1::EcoEntityData& entity : response.spawn_entities()) {
    if (despawned.count(entity.uuid())) {
      ++tally_.spawnedAndDespawned;
      continue;
    }
    acceptSpawn(entity);
  }
}

// Settles one spawn with exactly one event back, either "spawn-confirmed" or "spawn-failed", and
// only a confirmed creature enters the ledger.
void CallDriver::acceptSpawn(const v1::EcoEntityData& entity) {
  ++tally_.spawnsReceived;
  const Point at{entity.x(), entity.z()};
  std::string failure;
  // The chunk is tested first, so a random number is drawn only for spawns that could succeed. A
  // draw of 0.013 then fails the spawn and one of 0.02 lets it pass.
  if (!loaded_.count(Movement::ChunkOf(at))) {
    failure = "chunk not loaded";
  } else if (random_.Float64() < 0.02) {
    failure = "no room to spawn";
  }
  if (!failure.empty()) {
    ++tally_.spawnsFailed;
    sendEvent(entity.uuid(), "spawn-failed", failure);
    return;
  }
  ledger_.Put(fromProto(entity));
  ++tally_.spawnsConfirmed;
  if (!entity.parent_uuid().empty()) ++tally_.newbornsReceived;
  sendEvent(entity.uuid(), "spawn-confirmed", "");
}

void CallDriver::movePlayers() {
  for (Walker& walker : players_) movement_.Walk(walker, options_.playerStep);
}

void CallDriver::updatePlayers() {
  v1::UpdatePlayersRequest request;
  for (size_t i = 0; i < players_.size(); ++i) {
    const PlayerPlan& plan = world_.Players()[i];
    v1::PlayerPosition* player = request.add_players();
    player->set_player_uid(plan.uid);
    player->set_player_name(plan.name);
    player->set_x(players_[i].at.x);
    player->set_y(world_.HeightAt(players_[i].at.x, players_[i].at.z) + 1);
    player->set_z(players_[i].at.z);
    player->set_game_mode("survival");
  }
  v1::UpdatePlayersResponse response;
  if (call(Method::kUpdatePlayers, &Stub::UpdatePlayers, request, &response)) {
    tally_.tierChanges += static_cast<uint64_t>(response.tier_changes_size());
  }
}

// Works out the chunks in view of any player and applies only the difference to what is loaded.
// With A and B loaded and B and C wanted, A is unloaded, C is loaded and B is left alone. Being a
// set, `wanted` holds a chunk seen by two players once.
void CallDriver::updateChunks() {
  std::set<ChunkPos> wanted;
  for (const Walker& walker : players_) {
    for (const ChunkPos& chunk : Movement::ChunksInView(walker.at, options_.viewRadius)) {
      if (world_.ContainsChunk(chunk.first, chunk.second)) wanted.insert(chunk);
    }
  }
  std::vector<ChunkPos> gone;
  // std::set_difference needs both ranges sorted the same way, which the sets provide. The results
  // go into lists of their own because unloadChunk and loadChunk change `loaded_`, which must not
  // happen while it is being iterated.
  std::set_difference(loaded_.begin(), loaded_.end(), wanted.begin(), wanted.end(),
                      std::back_inserter(gone));
  std::vector<ChunkPos> added;
  std::set_difference(wanted.begin(), wanted.end(), loaded_.begin(), loaded_.end(),
                      std::back_inserter(added));
  for (const ChunkPos& chunk : gone) unloadChunk(chunk);
  // A chunk whose load fails does not enter `loaded_`, so it turns up in `added` again at the next
  // update, which acts as the retry.
  for (const ChunkPos& chunk : added) loadChunk(chunk);
}

// The generated terrain plus the blocks added by exportTerrain, which outlast an unload of the
// chunk. An edit of 2 turns heights 110 and 112 into 112 and 114. The average moves by the same
// amount, while the variance stays, because an equal shift leaves the spread unchanged.
ChunkTerrain CallDriver::terrainOf(ChunkPos chunk) const {
  ChunkTerrain terrain = world_.Terrain(chunk.first, chunk.second);
  const auto edit = terrainEdits_.find(chunk);
  if (edit != terrainEdits_.end()) {
    for (int32_t& height : terrain.heights) height += edit->second;
    terrain.avgHeight += static_cast<float>(edit->second);
  }
  return terrain;
}

// Times are in hours and lifespans in days, hence the division by 24. Born at hour 100 and seen at
// hour 580, a creature is 20 days old: past a lifespan of 19, but not past one of 20. A lifespan
// of 0 or less means it never ages out.
bool CallDriver::isAged(const Creature& creature) const {
  const double lifespan = catalog_.LifespanDays(creature.speciesId);
  return lifespan > 0 && (calendar_.Now() - creature.birthTime) / 24.0 > lifespan;
}

// Sends the chunk's terrain with the creatures its save holds, then brings the ledger in line with
// the answer. Recognized creatures stay, unrecognized ones are removed, and those the server adds
// are put in.
void CallDriver::loadChunk(ChunkPos chunk) {
  v1::ChunkLoadedRequest request;
  request.set_chunk_x(chunk.first);
  request.set_chunk_z(chunk.second);
  FillTerrain(terrainOf(chunk), request.mutable_terrain());
  // This list is used twice: for the request, and afterwards to find the creatures the answer did
  // not recognize.
  const std::vector<std::string> saved = ledger_.InChunk(chunk);
  for (const std::string& uuid : saved)
    *request.add_existing_entities() = stateOf(*ledger_.Get(uuid));
  v1::ChunkLoadedResponse response;
  if (!call(Method::kChunkLoaded, &Stub::ChunkLoaded, request, &response)) return;
  loaded_.insert(chunk);
  ++tally_.chunkLoads;
  const std::set<std::string> recognized(response.recognized_uuids().begin(),
                                         response.recognized_uuids().end());
  tally_.recognizedOnLoad += recognized.size();
  for (const std::string& uuid : saved) {
    if (recognized.count(uuid)) continue;
    // The server no longer knows a creature the chunk's save holds: fine
    // for one past its lifespan, a contradiction otherwise.
    // With other bridges on the world, their syncs may have despawned it.
    if (isAged(*ledger_.Get(uuid))) {
      ++tally_.agedOut;
    } else if (options_.verify) {
      // `verify` is off when other bridges share the world. Only with it on is a missing creature
      // that is still within its lifespan counted as lost.
      ++tally_.lostOnLoad;
    } else {
      ++tally_.goneWhileShared;
    }
    // Whatever the reason, the creature leaves the ledger; otherwise the next sync would report
    // one the server no longer knows.
    ledger_.Remove(uuid);
  }
  for (const v1::EcoEntityData& entity : response.entities_to_spawn()) {
    // A creature the game already holds keeps its own record. Those put in below get no
    // "spawn-confirmed" event, unlike the spawns of a sync.
    if (ledger_.Get(entity.uuid()) != nullptr) continue;
    ledger_.Put(fromProto(entity));
    ++tally_.handedBackOnLoad;
  }
}

// Sends the last state of the chunk's creatures. They stay in the ledger, no longer move or sync,
// and go out again as existing entities when loadChunk brings the chunk back.
void CallDriver::unloadChunk(ChunkPos chunk) {
  v1::ChunkUnloadedRequest request;
  request.set_chunk_x(chunk.first);
  request.set_chunk_z(chunk.second);
  for (const std::string& uuid : ledger_.InChunk(chunk)) {
    *request.add_entity_states() = stateOf(*ledger_.Get(uuid));
  }
  v1::ChunkUnloadedResponse response;
  // The game unloads the chunk whatever the server answers; its creatures
  // stay in the chunk's save.
  call(Method::kChunkUnloaded, &Stub::ChunkUnloaded, request, &response);
  loaded_.erase(chunk);
  ++tally_.chunkUnloads;
}

// ---- Events -----------------------------------------------------------------

void CallDriver::sendEvent(const std::string& uuid, const std::string& type,
                           const std::string& cause, const std::string& addonData) {
  // The outcome reaches only the call statistics. Callers change the ledger whether or not the
  // event arrived.
  v1::EntityEventRequest request;
  request.set_uuid(uuid);
  request.set_event_type(type);
  request.set_cause(cause);
  request.set_world_time(calendar_.Now());
  request.set_addon_data_json(addonData);
  v1::EntityEventResponse response;
  call(Method::kEntityEvent, &Stub::EntityEvent, request, &response);
}

void CallDriver::registerVisitors() {
  // A trader at each village and one creature placed by a test command: the
  // game registers them with the server itself.
  auto registerOne = [&](const std::string& type, Creature creature) {
    // Runs only during Setup, so a visitor whose chunk is not loaded by then is left out for the
    // whole run.
    if (!loaded_.count(Movement::ChunkOf({creature.x, creature.z}))) return;
    // The doubled braces come out as single ones, because fmt reads a single brace as a
    // placeholder. Coordinates are written with three decimals, 3.5 as "3.500", so a finer
    // position would differ between the server and the ledger.
    const std::string data = fmt::format(
        R"({{"uuid":"{}","species_id":"{}","vs_entity_code":"{}","x":{:.3f},"y":{:.3f},"z":{:.3f}}})",
        creature.uuid, creature.speciesId, creature.vsCode, creature.x, creature.y, creature.z);
    creature.anchor = {creature.x, creature.z};
    sendEvent(creature.uuid, type, "", data);
    ++tally_.registrations;
    // The move comes last, since the event above still reads the creature's uuid.
    ledger_.Put(std::move(creature));
  };
  for (const VillagePlan& village : world_.Villages()) {
    Creature trader;
    trader.uuid = village.id + "-trader";
    trader.speciesId = "game:trader";
    trader.ownerModId = "fernmarch";
    trader.vsCode = "game:humanoid-trader-commoner";
    trader.x = village.centerX + 3.5;
    trader.z = village.centerZ + 2.5;
    trader.y = world_.HeightAt(trader.x, trader.z) + 1;
    trader.tags = {"trader"};
    // Keeps the visitor out of randomEvents: it is neither hunted nor hurt, tamed or bred. It
    // still wanders and is synced like the others.
    trader.registeredByGame = true;
    registerOne("trader-observed", std::move(trader));
  }
  Creature tester;
  tester.uuid = options_.shape.idPrefix + "-spawn-test-1";
  tester.speciesId = SpeciesCatalog::kPreyId;
  tester.ownerModId = "fernmarch";
  tester.vsCode = "game:deer-roe-male";
  // Half blocks, exact in the document's three decimals.
  tester.x = std::floor(players_[0].at.x) + 5.5;
  tester.z = std::floor(players_[0].at.z) + 5.5;
  tester.y = world_.HeightAt(tester.x, tester.z) + 1;
  tester.registeredByGame = true;
  registerOne("spawn-test", std::move(tester));
}

// Draws the tick's events in two passes, player kills first and then one draw per creature. Both
// take from the same budget, so many kills leave less for the second pass, and it ends once the
// budget is used up.
void CallDriver::randomEvents() {
  int budget = kMaxEventsPerTick;
  // Players hunt: each may kill the nearest animal within 40 blocks.
  for (size_t i = 0; i < players_.size() && budget > 0; ++i) {
    // Each player hunts in about 15 of 100 ticks.
    if (random_.Float64() >= 0.15) continue;
    const Point at = players_[i].at;
    std::string prey;
    // Starting at 40 makes the range limit part of the search for the nearest: an animal at
    // exactly 40 blocks is not taken. At equal distance the one met first stays.
    double best = 40;
    for (const auto& [uuid, creature] : ledger_.All()) {
      if (!creature.villageId.empty() || creature.registeredByGame) continue;
      if (!loaded_.count(Movement::ChunkOf({creature.x, creature.z}))) continue;
      const double distance = std::hypot(creature.x - at.x, creature.z - at.z);
      if (distance < best) {
        best = distance;
        prey = uuid;
      }
    }
    if (prey.empty()) continue;
    // The kill is applied after the search loop has ended, because removing a creature while
    // iterating over the ledger could invalidate the iteration.
    sendEvent(prey, "death", "player:" + world_.Players()[i].name);
    ledger_.Remove(prey);
    ++tally_.deathsReported;
    ++tally_.playerKills;
    --budget;
  }
  // Animals fall, are hunted by wolves, get hurt, are tamed, breed.
  static const char* kCauses[] = {"fall", R"({"source":"fernmarch-sim:wolf"})", "starvation",
                                  "drowning"};
  for (const std::string& uuid : ledger_.Uuids()) {
    if (budget <= 0) break;
    Creature* creature = ledger_.Mutable(uuid);
    if (creature->registeredByGame) continue;
    if (!loaded_.count(Movement::ChunkOf({creature->x, creature->z}))) continue;
    // One draw picks at most one event through rising limits. Below 0.004 the animal dies, below
    // 0.014 it is hurt, below 0.015 tamed and below 0.017 it breeds, so 0.0145 means tamed. Moving
    // one limit also changes the share of the event after it. Villagers use the same draw but can
    // only die, below 0.002.
    const double draw = random_.Float64();
    if (!creature->villageId.empty()) {
      // Now and then a villager dies; the next settlement sync reports the
      // village one short and the server makes up the number.
      if (draw < 0.002) {
        sendEvent(uuid, "death", "fall");
        ledger_.Remove(uuid);
        ++tally_.deathsReported;
        ++tally_.settlerDeaths;
        --budget;
      }
      continue;
    }
    if (draw < 0.004) {
      sendEvent(uuid, "death", kCauses[random_.Intn(std::size(kCauses))]);
      ledger_.Remove(uuid);
      ++tally_.deathsReported;
      --budget;
    } else if (draw < 0.014) {
      // Damage takes 3 health but leaves at least 1, so it never kills: 3.5 becomes 1, not 0.5.
      // The event does not carry the new health; the next sync does.
      creature->health = std::max(1.0f, creature->health - 3);
      sendEvent(uuid, "damage", random_.Float64() < 0.5 ? "arrow" : "fall");
      ++tally_.damageEvents;
      --budget;
    } else if (draw < 0.015) {
      sendEvent(uuid, "tame", "player:" + world_.Players()[0].name);
      ++tally_.otherEvents;
      --budget;
    } else if (draw < 0.017) {
      sendEvent(uuid, "breed", "",
                fmt::format(R"({{"partner":"{}","world_time":{:.1f}}})", uuid, calendar_.Now()));
      ++tally_.otherEvents;
      --budget;
    }
  }
}

// ---- Villages and construction -----------------------------------------------

void CallDriver::syncSettlements() {
  v1::SyncSettlementsRequest request;
  // Counts villagers in unloaded chunks too, because they are alive in the saves. Leaving them out
  // would make villages look short of settlers whenever nobody is near.
  std::map<std::string, int32_t> alive;
  for (const auto& [uuid, creature] : ledger_.All()) {
    if (!creature.villageId.empty()) ++alive[creature.villageId];
  }
  for (const VillagePlan& village : world_.Villages()) {
    v1::SettlementInfo* info = request.add_settlements();
    info->set_village_id(village.id);
    info->set_village_name(village.name);
    info->set_village_type(village.type);
    info->set_biome(village.biome);
    info->set_center_x(village.centerX);
    info->set_center_y(village.centerY);
    info->set_center_z(village.centerZ);
    info->set_village_radius(village.radius);
    // The fixed start time, so each repeated sync describes the same village and not a newly
    // founded one.
    info->set_created_game_time(options_.startTime);
    for (const auto& [role, count] : village.composition) {
      v1::NpcSlot* slot = info->add_npc_composition();
      slot->set_role(role);
      slot->set_count(count);
    }
    // The index operator gives 0 for a village without a living settler, so such a village is
    // still reported.
    info->set_alive_count(alive[village.id]);
  }
  v1::SyncSettlementsResponse response;
  if (!call(Method::kSyncSettlements, &Stub::SyncSettlements, request, &response)) return;
  // Counts answered syncs only. Verify compares villages only if there was at least one.
  ++settlementSyncs_;
  if (response.accepted_count() != request.settlements_size()) ++tally_.settlementMismatches;
  for (const v1::EcoEntityData& entity : response.entities_to_spawn()) {
    // A settler already in the ledger is skipped, so a repeated hand-out neither overwrites its
    // record nor counts twice.
    if (ledger_.Get(entity.uuid()) != nullptr) continue;
    Creature settler = fromProto(entity);
    if (!loaded_.count(Movement::ChunkOf({settler.x, settler.z}))) {
      // Only settlers in loaded chunks are handed out.
      ++tally_.settlementMismatches;
      continue;
    }
    ledger_.Put(std::move(settler));
    ++tally_.settlersReceived;
  }
}

// Runs each village's building site through a cycle: wait out the cooldown, create an order,
// report blocks until the server calls it complete, wait again. The site keeps its own totals and
// checks every answer against them. Cooldowns count calls, and Tick calls this every second tick,
// so a cooldown of 10 lasts 20 ticks.
void CallDriver::construction() {
  static const char* kBlocks[] = {"game:planks-oak", "game:cobblestone-granite", "game:thatch",
                                  "game:glass-plain"};
  static const char* kSchematics[] = {"granary", "well", "watchtower", "smithy"};
  for (size_t v = 0; v < construction_.size(); ++v) {
    Construction& site = construction_[v];
    const VillagePlan& village = world_.Villages()[v];
    if (!site.active) {
      if (site.cooldown > 0) {
        --site.cooldown;
        continue;
      }
      v1::CreateWorkOrderRequest request;
      v1::WorkOrder* order = request.mutable_order();
      // The serial rises with every attempt, failed ones included, so a site does not send the
      // same order id twice.
      site.orderId = fmt::format("{}-order-{}", village.id, ++site.serial);
      order->set_order_id(site.orderId);
      order->set_village_id(village.id);
      // The serial was raised just above, so the first order of village 0 takes index 1, "well",
      // and that of village 1 "watchtower". Neighbours in the list build different things, and
      // each village goes through all four in turn.
      order->set_schematic_code(kSchematics[(v + site.serial) % std::size(kSchematics)]);
      order->set_pos_x(village.centerX + 6);
      order->set_pos_y(village.centerY);
      order->set_pos_z(village.centerZ - 4);
      order->set_rotation(90 * static_cast<int32_t>(random_.Intn(4)));
      order->set_status(v1::WORK_ORDER_QUEUED);
      order->set_created_at(calendar_.Now());
      site.zoneTotals.clear();
      int32_t total = 0;
      // Two or three zones, each with 4 to 9 blocks.
      const int zones = 2 + static_cast<int>(random_.Intn(2));
      for (int z = 0; z < zones; ++z) {
        v1::WorkZone* zone = order->add_zones();
        zone->set_zone_index(z);
        zone->set_offset_x(0);
        zone->set_offset_y(z * 3);
        zone->set_offset_z(0);
        zone->set_width(3);
        zone->set_height(3);
        zone->set_depth(3);
        zone->set_status(v1::ZONE_PENDING);
        const int32_t blocks = 4 + static_cast<int32_t>(random_.Intn(6));
        for (int32_t b = 0; b < blocks; ++b) {
          v1::ZoneBlock* block = zone->add_blocks();
          // Fills a 3 by 3 layer row by row: block 5 gets x 2 and z 1. Nine blocks, the most a
          // zone gets, just fill one layer.
          block->set_offset_x(b % 3);
          block->set_offset_y(z * 3 + b / 9);
          block->set_offset_z((b / 3) % 3);
          block->set_block_code(kBlocks[(b + z) % std::size(kBlocks)]);
        }
        zone->set_total_blocks(blocks);
        // The site's own copy of the zone sizes, the yardstick for all later progress answers. If
        // the order cannot be created, the next attempt clears it.
        site.zoneTotals.push_back(blocks);
        total += blocks;
      }
      order->set_total_blocks(total);
      v1::CreateWorkOrderResponse response;
      if (call(Method::kCreateWorkOrder, &Stub::CreateWorkOrder, request, &response)) {
        site.active = true;
        site.placed = 0;
        site.zonePlaced.assign(site.zoneTotals.size(), 0);
        ++tally_.workOrdersCreated;
        if (response.order().order_id() != site.orderId) ++tally_.constructionMismatches;
      } else {
        site.cooldown = 10;
      }
      continue;
    }
    // Builders work on the first unfinished zone.
    size_t zone = 0;
    while (zone < site.zoneTotals.size() && site.zonePlaced[zone] >= site.zoneTotals[zone]) ++zone;
    // If every zone is full and the server has still not called the order complete, `zone` equals
    // the number of zones. The test keeps the lookup in range, and the report then carries 0
    // blocks.
    const int32_t remaining =
        zone < site.zoneTotals.size() ? site.zoneTotals[zone] - site.zonePlaced[zone] : 0;
    // One to four blocks a report, but not more than the zone still needs: with 2 remaining, a
    // draw of 4 places 2.
    const int32_t blocks = std::min<int32_t>(remaining, 1 + static_cast<int32_t>(random_.Intn(4)));
    v1::ReportProgressRequest request;
    request.set_order_id(site.orderId);
    request.set_zone_index(static_cast<int32_t>(zone));
    request.set_blocks_placed(blocks);
    v1::ReportProgressResponse response;
    if (!call(Method::kReportConstructionProgress, &Stub::ReportConstructionProgress, request,
              &response)) {
      // The server lost the order (a restart, another world): start anew.
      site.active = false;
      site.cooldown = 10;
      continue;
    }
    ++tally_.progressReports;
    // Counts rise only after an answered report, so a failed call adds nothing to the site's own
    // totals.
    site.placed += blocks;
    bool allComplete = true;
    if (zone < site.zoneTotals.size()) {
      site.zonePlaced[zone] += blocks;
      const bool zoneDone = site.zonePlaced[zone] >= site.zoneTotals[zone];
      // The answer has to show the zone's new sum and the matching status. With 4 of 6 blocks
      // placed, a report of 2 must come back as 6 and complete; a report of 1 as 5 and assigned.
      if (response.zone_placed_blocks() != site.zonePlaced[zone] ||
          response.zone_status() != (zoneDone ? v1::ZONE_COMPLETE : v1::ZONE_ASSIGNED)) {
        ++tally_.constructionMismatches;
      }
    }
    for (size_t z = 0; z < site.zoneTotals.size(); ++z) {
      allComplete = allComplete && site.zonePlaced[z] >= site.zoneTotals[z];
    }
    // Comparing the two truth values catches both an order called complete too early and one still
    // open after its last block.
    if (response.order_placed_blocks() != site.placed ||
        (response.order_status() == v1::WORK_ORDER_COMPLETE) != allComplete) {
      ++tally_.constructionMismatches;
    }
    // The server's status ends the order, not the site's own count, so a disagreement is counted
    // above and the site still follows the server.
    if (response.order_status() == v1::WORK_ORDER_COMPLETE) {
      site.active = false;
      site.cooldown = 3;
      ++tally_.workOrdersCompleted;
    }
  }
}

// ---- Queries and terrain ----------------------------------------------------

void CallDriver::queries() {
  const Point at = players_[0].at;
  const auto [chunkX, chunkZ] = Movement::ChunkOf(at);
  v1::QueryPopulationRequest population;
  // A region is 8 by 8 chunks. The shift rounds down below zero as well: chunk -1 falls into
  // region -1, where a division by 8 would give 0.
  population.set_region_x(chunkX >> 3);
  population.set_region_z(chunkZ >> 3);
  v1::QueryPopulationResponse populationAnswer;
  // The population and entity answers are not looked at; these calls add to the statistics only.
  // The patch and terrain queries below do check or keep what comes back.
  call(Method::kQueryPopulation, &Stub::QueryPopulation, population, &populationAnswer);

  v1::QueryEntitiesRequest nearby;
  nearby.set_min_x(at.x - 64);
  nearby.set_min_z(at.z - 64);
  nearby.set_max_x(at.x + 64);
  nearby.set_max_z(at.z + 64);
  nearby.set_owner_mod_id(SpeciesCatalog::kModId);
  nearby.set_max_results(50);
  v1::QueryEntitiesResponse nearbyAnswer;
  call(Method::kQueryEntities, &Stub::QueryEntities, nearby, &nearbyAnswer);

  queryPatches();
  if (!loaded_.empty()) {
    auto it = loaded_.begin();
    // A set has no access by index, so the iterator is stepped forward to a randomly chosen loaded
    // chunk.
    std::advance(it, random_.Intn(static_cast<int64_t>(loaded_.size())));
    checkTerrain(*it);
  }
}

void CallDriver::queryPatches() {
  const Bounds box = WorldBox();
  v1::QueryPatchesRequest request;
  request.set_min_x(box.minX);
  request.set_min_z(box.minZ);
  // The box ends one past the last block, so one is subtracted to name the last block itself.
  // Verify asks with the same limits, which makes its patch ids comparable with those gathered
  // here.
  request.set_max_x(box.maxX - 1);
  request.set_max_z(box.maxZ - 1);
  v1::QueryPatchesResponse response;
  if (!call(Method::kQueryPatches, &Stub::QueryPatches, request, &response)) return;
  // The ids add up over the whole run. Verify expects each one ever seen to be there still.
  for (const v1::PatchInfo& patch : response.patches()) patchIdsSeen_.insert(patch.id());
  patches_ = response.patches_size();
}

// Reads a chunk back and compares it with what terrainOf gives now, edits included. Values are
// compared exactly, without a tolerance. A failed call counts neither as a check nor as a
// mismatch.
void CallDriver::checkTerrain(ChunkPos chunk) {
  v1::QueryTerrainRequest request;
  request.set_chunk_x(chunk.first);
  request.set_chunk_z(chunk.second);
  v1::QueryTerrainResponse response;
  if (!call(Method::kQueryTerrain, &Stub::QueryTerrain, request, &response)) return;
  ++tally_.terrainChecks;
  const ChunkTerrain sent = terrainOf(chunk);
  const v1::ChunkTerrainData& got = response.terrain();
  bool same = response.exists() && got.temperature() == sent.temperature &&
              got.rainfall() == sent.rainfall && got.forest_density() == sent.forestDensity &&
              got.shrub_density() == sent.shrubDensity && got.has_water() == sent.hasWater &&
              got.biome_hint() == sent.biomeHint &&
              got.rain_height_map_size() == static_cast<int>(sent.heights.size());
  // The sizes were compared above and `same` is tested first, so the index stays within the sent
  // heights. The loop stops at the first difference. The mask maps a height of -1 to 65535 and
  // leaves 110 as it is.
  for (int i = 0; same && i < got.rain_height_map_size(); ++i) {
    // Heights travel as 16-bit values.
    same = got.rain_height_map(i) == (sent.heights[i] & 0xffff);
  }
  if (!same) ++tally_.terrainMismatches;
}

void CallDriver::exportTerrain() {
  if (loaded_.empty()) return;
  // Players dig and build: the ground of a chunk near the first player
  // rises by one block.
  const ChunkPos chunk = Movement::ChunkOf(players_[0].at);
  if (!loaded_.count(chunk)) return;
  // A chunk without an entry starts at 0, and each export adds one, so the third export of a chunk
  // sends it three blocks higher than generated. The edit has to come before terrainOf is called
  // for the request.
  ++terrainEdits_[chunk];
  v1::ExportTerrainRequest request;
  request.set_chunk_x(chunk.first);
  request.set_chunk_z(chunk.second);
  FillTerrain(terrainOf(chunk), request.mutable_terrain());
  v1::ExportTerrainResponse response;
  if (call(Method::kExportTerrain, &Stub::ExportTerrain, request, &response)) checkTerrain(chunk);
}

// ---- The event stream -----------------------------------------------------------

void CallDriver::ensureStream() {
  {
    // Called every tick: it returns while the stream is running and opens a new one after it has
    // ended, so a broken stream is resumed with the next tick.
    std::lock_guard lock(streamMu_);
    if (streamRunning_) return;
  }
  // A finished thread stays joinable until joined, and assigning a new thread over it would end
  // the program. The join happens without the lock, since the old loop may need it to finish.
  if (streamThread_.joinable()) streamThread_.join();
  auto context = std::make_shared<grpc::ClientContext>();
  {
    // Both are set before the thread starts. Set afterwards, the flag could overwrite the false of
    // a stream that ended at once, and no new stream would ever be opened. The context has shared
    // ownership, so stopStream can drop its pointer while the loop is still using the object.
    std::lock_guard lock(streamMu_);
    streamContext_ = context;
    streamRunning_ = true;
  }
  streamThread_ = std::thread([this, context] { streamLoop(context); });
}

// Runs on the stream's own thread and blocks in Read until the server ends the stream, the
// connection breaks or stopStream cancels it. The context has no deadline, so the stream may last
// the whole run.
void CallDriver::streamLoop(std::shared_ptr<grpc::ClientContext> context) {
  v1::EventStreamRequest request;
  request.set_server_id(options_.worldId);
  const auto start = Clock::now();
  std::unique_ptr<grpc::ClientReader<v1::EcosystemEvent>> reader =
      stub_->EventStream(context.get(), request);
  v1::EcosystemEvent event;
  while (reader->Read(&event)) {
    // The lock is held for one count at a time and not during Read, so Tally and stopStream do not
    // have to wait for the next event.
    std::lock_guard lock(streamMu_);
    ++eventsReceived_[event.event_type()];
  }
  const grpc::Status status = reader->Finish();
  bool cancelledByUs;
  {
    std::lock_guard lock(streamMu_);
    // stopStream clears the pointer when it cancels, so a null pointer here means that the driver
    // ended the stream itself.
    cancelledByUs = streamContext_ == nullptr;
    streamRunning_ = false;
  }
  // A stream the game closed itself ends as CANCELLED: that is its normal
  // end, not a failure.
  const grpc::StatusCode code = cancelledByUs && status.error_code() == grpc::StatusCode::CANCELLED
                                    ? grpc::StatusCode::OK
                                    : status.error_code();
  // Recorded from the stream thread while the driver's thread records its own calls, so `stats_`
  // is used by both.
  stats_.Record(Method::kEventStream, code, Clock::now() - start);
}

// Cancelling makes the blocked Read return, which lets the thread end. The lock is released before
// the join because streamLoop takes it on its way out; holding it would leave both waiting. A
// second call finds no context and no thread.
void CallDriver::stopStream() {
  {
    std::lock_guard lock(streamMu_);
    if (streamContext_ != nullptr) {
      streamContext_->TryCancel();
      streamContext_ = nullptr;
    }
  }
  if (streamThread_.joinable()) streamThread_.join();
}

// ---- The end ----------------------------------------------------------------

void CallDriver::Finish() {
  if (setUp_) {
    // The last syncs bring the server up to the game's final positions and settler counts. Without
    // them verify would report the changes since the previous sync as differences.
    syncEntities();
    syncSettlements();
    queryPatches();
    if (options_.verify) {
      verify();
    } else {
      verification_.skippedReason = "other bridges share the world";
    }
  } else {
    verification_.skippedReason = "the handshake never succeeded";
  }
  // Runs on every path, also after a failed setup, so no stream thread outlives Finish.
  stopStream();
  publishProgress();
}

// Compares the server's entities and patches with the game's records in both directions. It
// changes nothing in the ledger, so it has to follow the last sync.
void CallDriver::verify() {
  const Bounds box = WorldBox();
  v1::QueryEntitiesRequest request;
  request.set_min_x(box.minX);
  request.set_min_z(box.minZ);
  request.set_max_x(box.maxX);
  request.set_max_z(box.maxZ);
  v1::QueryEntitiesResponse response;
  if (!call(Method::kQueryEntities, &Stub::QueryEntities, request, &response)) {
    verification_.skippedReason = "QueryEntities failed";
    return;
  }
  v1::QueryPatchesRequest patchRequest;
  patchRequest.set_min_x(box.minX);
  patchRequest.set_min_z(box.minZ);
  patchRequest.set_max_x(box.maxX - 1);
  patchRequest.set_max_z(box.maxZ - 1);
  v1::QueryPatchesResponse patchResponse;
  if (!call(Method::kQueryPatches, &Stub::QueryPatches, patchRequest, &patchResponse)) {
    verification_.skippedReason = "QueryPatches failed";
    return;
  }
  Verification& v = verification_;
  // Set only once both queries have been answered. Until then the text gives the reason for
  // skipping and no counts.
  v.ran = true;
  v.serverEntities = static_cast<uint64_t>(response.entities_size());
  v.gameCreatures = ledger_.Size();
  std::set<std::string> onServer;
  std::map<std::string, uint64_t> settlersByVillage;
  for (const v1::EcoEntityData& entity : response.entities()) {
    onServer.insert(entity.uuid());
    const std::vector<std::string> tags(entity.tags().begin(), entity.tags().end());
    const std::string village = VillageOfTags(tags);
    if (!village.empty()) ++settlersByVillage[village];
    if (const Creature* creature = ledger_.Get(entity.uuid())) {
      ++v.matched;
      // Compared exactly and without the height: the server should hold the very numbers it was
      // last sent.
      if (creature->x != entity.x() || creature->z != entity.z()) ++v.positionMismatches;
      continue;
    }
    // The order of the tests decides: a creature with a parent counts as offspring wherever it
    // stands. A settler is expected to be unknown to the game only in an unloaded chunk, because
    // settlers are handed out in loaded ones; in a loaded chunk it is unexplained.
    const bool inLoadedChunk = loaded_.count(Movement::ChunkOf({entity.x(), entity.z()})) > 0;
    if (!entity.parent_uuid().empty()) {
      ++v.offspringOnServer;
    } else if (HasTag(tags, "settlement") && !inLoadedChunk) {
      ++v.settlersOnServer;
    } else {
      ++v.unexplainedOnServer;
    }
  }
  for (const auto& [uuid, creature] : ledger_.All()) {
    // The other direction: creatures the game holds and the server does not. Those past their
    // lifespan may be gone, the rest count as problems.
    if (onServer.count(uuid)) continue;
    if (isAged(creature)) {
      ++v.agedOut;
    } else {
      ++v.missingOnServer;
    }
  }
  std::set<std::string> patchIds;
  for (const v1::PatchInfo& patch : patchResponse.patches()) {
    patchIds.insert(patch.id());
    // The sum is held against the chunks reported as covered during the climate export. If 40 were
    // covered then and only 38 are now, `patchesVanished` rises by one, whatever the size of the
    // gap.
    v.patchChunks += static_cast<uint64_t>(std::max(0, patch.chunk_count()));
  }
  v.patchesOnServer = patchIds.size();
  v.patchesSeen = patchIdsSeen_.size();
  for (const std::string& id : patchIdsSeen_) {
    if (!patchIds.count(id)) ++v.patchesVanished;
  }
  // Later exports may fill gaps of earlier regions, never open new ones.
  if (v.patchChunks < tally_.exportedCoveredChunks) ++v.patchesVanished;
  v.villagesSynced = settlementSyncs_ > 0;
  for (const VillagePlan& village : world_.Villages()) {
    if (!v.villagesSynced) break;
    int64_t wanted = 0;
    for (const auto& [role, count] : village.composition) wanted += count;
    ++v.villages;
    // Settlers are counted from the server's answer, in loaded and unloaded chunks alike.
    v.settlersTotal += settlersByVillage[village.id];
    // Any difference counts, a surplus too: a composition of 2 and 1 wants 3, so a village with 2
    // settlers is counted and so is one with 4.
    if (static_cast<int64_t>(settlersByVillage[village.id]) != wanted) ++v.villagesShort;
  }
}

WorldTally CallDriver::Tally() const {
  // Only the event counts are shared with the stream thread and copied under the lock. The rest is
  // read without it, so call this from the thread that drives the ticks or after that work has
  // ended.
  WorldTally tally = tally_;
  std::lock_guard lock(streamMu_);
  tally.eventsReceived = eventsReceived_;
  return tally;
}

void CallDriver::publishProgress() {
  // Counts creatures in loaded chunks only, so the figure can be well below the ledger's size. It
  // changes once per setup, tick and finish, not with each call.
  creatures_ = ledger_.CountIn(loaded_);
  worldTime_ = calendar_.Now();
}

}  // namespace fernmarch::bridge_sim
