#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calendar.h"
#include "creature_ledger.h"
#include "fernmarch.grpc.pb.h"
#include "movement.h"
#include "species_catalog.h"
#include "stats.h"
#include "util/random.h"
#include "world_generator.h"

namespace fernmarch::bridge_sim {

// How one simulated bridge runs.
struct DriverOptions {
  std::string address = "127.0.0.1:50051";
  // The world identity the handshake reports.
  std::string worldId = "fernmarch-sim";
  WorldShape shape;
  // World time (hours) at the start and hours added per tick.
  double startTime = 2592 + 6;
  double hoursPerTick = 0.5;
  // Chunks loaded around each player, as a square radius.
  int32_t viewRadius = 4;
  // Blocks a player walks per tick.
  double playerStep = 8;
  // Whether the end of the run compares the server's world with the
  // game's (only sound when no other bridge changes the same world).
  bool verify = true;
  std::chrono::milliseconds callDeadline{10'000};
};

// What the game saw during a run, call by call.
struct WorldTally {
  uint64_t chunkLoads = 0;
  uint64_t chunkUnloads = 0;
  uint64_t regionsExported = 0;
  // Sum of ExportRegionData's covered-chunk counts.
  uint64_t exportedCoveredChunks = 0;
  uint64_t spawnsReceived = 0;
  uint64_t spawnsConfirmed = 0;
  uint64_t spawnsFailed = 0;
  // Accepted spawns that were born on the server (they carry a parent).
  uint64_t newbornsReceived = 0;
  uint64_t despawns = 0;
  // Stored creatures handed back by ChunkLoaded that the game did not have.
  uint64_t handedBackOnLoad = 0;
  uint64_t recognizedOnLoad = 0;
  uint64_t settlersReceived = 0;
  uint64_t registrations = 0;
  uint64_t deathsReported = 0;
  uint64_t playerKills = 0;
  uint64_t settlerDeaths = 0;
  uint64_t damageEvents = 0;
  uint64_t otherEvents = 0;
  uint64_t homeUpdates = 0;
  uint64_t homesChosen = 0;
  uint64_t tierChanges = 0;
  uint64_t workOrdersCreated = 0;
  uint64_t workOrdersCompleted = 0;
  uint64_t progressReports = 0;
  uint64_t terrainChecks = 0;
  // Creatures past their lifespan that the server no longer knew.
  uint64_t agedOut = 0;
  // Saved creatures a chunk load did not recognise while other bridges
  // share the world (their syncs may despawn this one's creatures).
  uint64_t goneWhileShared = 0;
  // Answers that contradict what the game sent or was told before.
  uint64_t lostOnLoad = 0;         // saved creatures a chunk load did not recognise
  uint64_t terrainMismatches = 0;  // QueryTerrain differing from the terrain sent
  uint64_t constructionMismatches = 0;
  uint64_t settlementMismatches = 0;
  uint64_t spawnedAndDespawned = 0;  // creatures one sync answer both spawns and despawns
  std::map<std::string, uint64_t> eventsReceived;  // by event type
  uint64_t Mismatches() const {
    return lostOnLoad + terrainMismatches + constructionMismatches + settlementMismatches +
           spawnedAndDespawned;
  }
};

// The end-of-run comparison of the server's world with the game's, through
// the query calls.
struct Verification {
  bool ran = false;
  std::string skippedReason;
  uint64_t serverEntities = 0;
  uint64_t gameCreatures = 0;
  uint64_t matched = 0;
  uint64_t missingOnServer = 0;    // the game has them, the server does not
  uint64_t agedOut = 0;            // missing, but past their lifespan
  uint64_t offspringOnServer = 0;  // born on the server, not yet handed out
  uint64_t settlersOnServer = 0;   // settlers in unloaded chunks, not yet handed out
  uint64_t unexplainedOnServer = 0;
  uint64_t positionMismatches = 0;
  uint64_t patchesSeen = 0;
  uint64_t patchesOnServer = 0;
  uint64_t patchesVanished = 0;
  uint64_t patchChunks = 0;
  // Whether any settlement sync succeeded; the village counts are compared
  // only then.
  bool villagesSynced = false;
  uint64_t villages = 0;
  uint64_t villagesShort = 0;  // villages whose settler count differs from their composition
  uint64_t settlersTotal = 0;
  uint64_t Problems() const;
  std::string Text() const;
};

// One simulated bridge: a generated world, its players and creatures, and
// the game's road of calls against one server address. Setup, Tick and
// Finish run on one thread (the driver's); Progress* and the counters may be
// read from any thread. The event stream is read on a thread of its own.
class CallDriver {
 public:
  CallDriver(DriverOptions options, Stats& stats);
  ~CallDriver();
  CallDriver(const CallDriver&) = delete;
  CallDriver& operator=(const CallDriver&) = delete;

  // Handshake and the first calls of a game session: the event stream, the
  // climate of every region, players, chunks around them, villages. Retried
  // by Tick while the handshake fails.
  void Setup();
  // One game tick: heartbeat, creature moves and entity sync, player moves
  // with chunk loads and unloads, events, villages and construction, queries.
  void Tick();
  // The last sync, the verification and the end of the event stream.
  void Finish();

  // ---- Read from any thread -----------------------------------------------
  uint64_t ProgressCreatures() const { return creatures_.load(); }
  int64_t ProgressServerEntities() const { return serverEntities_.load(); }
  int64_t ProgressPatches() const { return patches_.load(); }
  double ProgressWorldTime() const { return worldTime_.load(); }

  // ---- After Finish -------------------------------------------------------
  WorldTally Tally() const;
  const Verification& Result() const { return verification_; }
  const WorldGenerator& World() const { return world_; }
  const CreatureLedger& Ledger() const { return ledger_; }
  const DriverOptions& Options() const { return options_; }
  // The world's rectangle in blocks.
  Bounds WorldBox() const;

 private:
  using Stub = fernmarch::v1::FernmarchService::Stub;

  template <typename Request, typename Response>
  bool call(Method method,
            grpc::Status (Stub::*fn)(grpc::ClientContext*, const Request&, Response*),
            const Request& request, Response* response);

  bool handshake();
  void exportClimate();
  void heartbeat();
  void moveCreatures();
  void syncEntities();
  void acceptSpawn(const fernmarch::v1::EcoEntityData& entity);
  void movePlayers();
  void updatePlayers();
  void updateChunks();
  void loadChunk(ChunkPos chunk);
  void unloadChunk(ChunkPos chunk);
  void registerVisitors();
  void randomEvents();
  void sendEvent(const std::string& uuid, const std::string& type, const std::string& cause,
                 const std::string& addonData = "");
  void syncSettlements();
  void construction();
  void queries();
  void checkTerrain(ChunkPos chunk);
  void exportTerrain();
  void queryPatches();
  void verify();

  void ensureStream();
  void stopStream();
  void streamLoop(std::shared_ptr<grpc::ClientContext> context);

  Creature fromProto(const fernmarch::v1::EcoEntityData& entity) const;
  fernmarch::v1::VsEntityState stateOf(const Creature& creature) const;
  ChunkTerrain terrainOf(ChunkPos chunk) const;
  bool isAged(const Creature& creature) const;
  void publishProgress();

  // Constant after construction.
  const DriverOptions options_;
  Stats& stats_;
  const WorldGenerator world_;
  const SpeciesCatalog catalog_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;

  // State below is used only by the driver's thread.
  Calendar calendar_;
  Movement movement_;
  util::Random random_;
  CreatureLedger ledger_;
  std::vector<Walker> players_;
  std::set<ChunkPos> loaded_;
  std::map<ChunkPos, int32_t> terrainEdits_;  // chunk -> height raised by the players' work
  std::set<std::string> patchIdsSeen_;
  bool setUp_ = false;
  uint64_t ticks_ = 0;
  uint64_t settlementSyncs_ = 0;
  int64_t vsEntityIds_ = 1;
  struct Construction {
    std::string orderId;
    std::vector<int32_t> zoneTotals;
    std::vector<int32_t> zonePlaced;
    int32_t placed = 0;
    bool active = false;
    int cooldown = 0;
    int serial = 0;
  };
  std::vector<Construction> construction_;  // one per village
  WorldTally tally_;
  Verification verification_;

  // The event stream: its context (to cancel it) and reader thread.
  mutable std::mutex streamMu_;
  std::shared_ptr<grpc::ClientContext> streamContext_;  // guarded by streamMu_
  bool streamRunning_ = false;                          // guarded by streamMu_
  std::map<std::string, uint64_t> eventsReceived_;      // guarded by streamMu_
  std::thread streamThread_;

  // Progress, written by the driver's thread.
  std::atomic<uint64_t> creatures_{0};
  std::atomic<int64_t> serverEntities_{-1};
  std::atomic<int64_t> patches_{0};
  std::atomic<double> worldTime_{0};
};

}  // namespace fernmarch::bridge_sim
