/*
 * Runs one call driver per simulated client, each on a thread of its own, while the calling thread
 * prints progress until the last one ends. The constructor derives each driver's options, seed and
 * strip of the map from the run's options. Run then sets each driver up, ticks it, finishes it and
 * joins its thread, and Summary adds up what the drivers counted. All drivers report into one
 * Stats object, which supplies the call rate and the failure count. The exit status is zero only
 * without failed calls, mismatches or verification problems.
 */
#include "bridge_sim.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace fernmarch::bridge_sim {
namespace {

using Clock = std::chrono::steady_clock;

DriverOptions ClientOptions(const SimOptions& options, int32_t client) {
  DriverOptions driver;
  driver.address = options.address;
  driver.worldId =
      options.worldPerClient ? fmt::format("{}-{}", options.worldId, client) : options.worldId;
  // Client 0 keeps the given seed and client 2 gets seed + 2'000'006. The arithmetic is unsigned,
  // so a large seed wraps around instead of overflowing.
  driver.shape.seed = options.seed + static_cast<uint64_t>(client) * 1'000'003ULL;
  // Clients' worlds lie side by side with one climate region between them,
  // so their habitat patches never touch.
  driver.shape.originRegionX = client * (options.regions + 1);
  driver.shape.originRegionZ = 0;
  driver.shape.regionsX = options.regions;
  driver.shape.regionsZ = options.regions;
  driver.shape.players = options.players;
  driver.shape.villages = options.villages;
  driver.shape.idPrefix = fmt::format("sim{}", client);
  driver.startTime = options.startTime;
  driver.hoursPerTick = options.speed;
  // Other bridges on the same server change what this one could compare.
  driver.verify = options.clients == 1;
  return driver;
}

}  // namespace

BridgeSim::BridgeSim(SimOptions options) : options_(std::move(options)) {
  for (int32_t client = 0; client < options_.clients; ++client) {
    // Every driver is handed the same stats_. It is declared before drivers_, so it is destroyed
    // after them and outlives their use of it.
    drivers_.push_back(std::make_unique<CallDriver>(ClientOptions(options_, client), stats_));
  }
}

BridgeSim::~BridgeSim() = default;

int BridgeSim::Run(const std::atomic<bool>& stop, std::FILE* progress) {
  const auto start = Clock::now();
  // A duration of zero or less means no time limit. The clock starts before Setup, so time spent
  // there counts toward the duration.
  const auto deadline = options_.durationSeconds > 0
                            ? start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(options_.durationSeconds))
                            : Clock::time_point::max();
  // Guards running, which the client threads decrement and this thread waits on. The threads
  // capture these locals by reference, so they must be joined before Run returns.
  std::mutex doneMu;
  std::condition_variable doneChanged;
  int running = static_cast<int>(drivers_.size());

  auto finished = [&] { return stop.load() || Clock::now() >= deadline; };
  std::vector<std::thread> threads;
  for (auto& driver : drivers_) {
    // The init capture copies the raw pointer, because the loop's reference ends with each
    // iteration. Ownership stays with drivers_, which must not change while the threads run.
    threads.emplace_back([&, driver = driver.get()] {
      driver->Setup();
      auto next = Clock::now();
      // Zero ticks means no tick limit. A stop or the deadline breaks out of the loop instead of
      // returning, so Finish still runs and the thread is still counted as done.
      for (int64_t tick = 0; options_.ticks == 0 || tick < options_.ticks; ++tick) {
        if (finished()) break;
        driver->Tick();
        ++ticksDone_;
        if (options_.tickInterval.count() > 0) {
          // The due time advances from the previous due time, not from now, so a slow tick is
          // caught up. With a 100 ms interval and a first tick of 130 ms, the second tick starts
          // at once and the third is due at 200 ms, not 230.
          next += options_.tickInterval;
          // Sleep in short steps so a stop is noticed quickly.
          while (Clock::now() < next && !finished()) {
            // The due time can pass between the loop's test and this line. The difference is then
            // negative, and sleep_for returns without waiting.
            std::this_thread::sleep_for(
                std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
          }
        }
      }
      driver->Finish();
      // Changing the count under the lock keeps this thread from notifying between the waiter's
      // test of running and its wait, which would cost another progress interval.
      std::lock_guard lock(doneMu);
      --running;
      doneChanged.notify_all();
    });
  }

  const bool showProgress = progress != nullptr && !options_.quiet;
  // Evaluated only when progress is shown, so fileno never sees a null stream. On a terminal the
  // line is redrawn in place; in a file or pipe each one ends with a newline.
  const bool terminal = showProgress && ::isatty(::fileno(progress));
  uint64_t lastCalls = 0;
  auto lastTime = start;
  {
    std::unique_lock lock(doneMu);
    while (running > 0) {
      // A client that finishes, or a spurious wakeup, can end the wait early. The call rate is
      // therefore divided by the time measured since the last line, not by the configured
      // interval.
      doneChanged.wait_for(lock, options_.progressInterval);
      if (!showProgress || running == 0) continue;
      const auto now = Clock::now();
      const uint64_t calls = stats_.TotalCalls();
      const std::string line =
          progressLine(std::chrono::duration<double>(now - start).count(), calls - lastCalls,
                       std::chrono::duration<double>(now - lastTime).count());
      std::fprintf(progress, terminal ? "\r\033[K%s" : "%s\n", line.c_str());
      std::fflush(progress);
      lastCalls = calls;
      lastTime = now;
    }
  }
  // A running count of zero only shows that the threads have left their work, so they still have
  // to be joined. After the joins the drivers can be read without racing their threads.
  for (std::thread& thread : threads) thread.join();
  elapsedSeconds_ = std::chrono::duration<double>(Clock::now() - start).count();
  if (terminal) {
    std::fprintf(progress, "\n");
    std::fflush(progress);
  }
  uint64_t problems = Mismatches();
  for (const auto& driver : drivers_) problems += driver->Result().Problems();
  return stats_.Failures() == 0 && problems == 0 ? 0 : 1;
}

std::string BridgeSim::progressLine(double seconds, uint64_t callsInInterval,
                                    double intervalSeconds) const {
  uint64_t creatures = 0;
  int64_t serverEntities = 0;
  int64_t patches = 0;
  for (const auto& driver : drivers_) {
    creatures += driver->ProgressCreatures();
    // Clients sharing a world would have its creatures counted once each in a sum, so the largest
    // report is taken.
    serverEntities = std::max<int64_t>(serverEntities, driver->ProgressServerEntities());
    patches += driver->ProgressPatches();
  }
  // The first client's time stands for all of them. Without drivers there is no front element to
  // read, so zero is used.
  const double worldTime = drivers_.empty() ? 0 : drivers_.front()->ProgressWorldTime();
  return fmt::format(
      "[{:7.1f}s] {:8.1f} calls/s | creatures {} (server {}) | patches {} | {} | failed {}",
      seconds, intervalSeconds > 0 ? static_cast<double>(callsInInterval) / intervalSeconds : 0.0,
      creatures, serverEntities, patches, Calendar::Text(worldTime), stats_.Failures());
}

uint64_t BridgeSim::Mismatches() const {
  uint64_t mismatches = 0;
  for (const auto& driver : drivers_) mismatches += driver->Tally().Mismatches();
  return mismatches;
}

std::string BridgeSim::Summary() const {
  // Totals are added field by field. A counter added to WorldTally must be added here as well, or
  // it stays at zero in the summary.
  WorldTally all;
  uint64_t creatures = 0;
  for (const auto& driver : drivers_) {
    const WorldTally t = driver->Tally();
    creatures += driver->Ledger().Size();
    all.chunkLoads += t.chunkLoads;
    all.chunkUnloads += t.chunkUnloads;
    all.regionsExported += t.regionsExported;
    all.exportedCoveredChunks += t.exportedCoveredChunks;
    all.spawnsReceived += t.spawnsReceived;
    all.spawnsConfirmed += t.spawnsConfirmed;
    all.spawnsFailed += t.spawnsFailed;
    all.newbornsReceived += t.newbornsReceived;
    all.despawns += t.despawns;
    all.handedBackOnLoad += t.handedBackOnLoad;
    all.recognizedOnLoad += t.recognizedOnLoad;
    all.settlersReceived += t.settlersReceived;
    all.registrations += t.registrations;
    all.deathsReported += t.deathsReported;
    all.playerKills += t.playerKills;
    all.settlerDeaths += t.settlerDeaths;
    all.damageEvents += t.damageEvents;
    all.otherEvents += t.otherEvents;
    all.homeUpdates += t.homeUpdates;
    all.homesChosen += t.homesChosen;
    all.tierChanges += t.tierChanges;
    all.workOrdersCreated += t.workOrdersCreated;
    all.workOrdersCompleted += t.workOrdersCompleted;
    all.progressReports += t.progressReports;
    all.terrainChecks += t.terrainChecks;
    all.agedOut += t.agedOut;
    all.goneWhileShared += t.goneWhileShared;
    all.lostOnLoad += t.lostOnLoad;
    all.terrainMismatches += t.terrainMismatches;
    all.constructionMismatches += t.constructionMismatches;
    all.settlementMismatches += t.settlementMismatches;
    all.spawnedAndDespawned += t.spawnedAndDespawned;
    for (const auto& [type, count] : t.eventsReceived) all.eventsReceived[type] += count;
  }
  // Starting at -1 lets a negative report from the drivers show, where the progress line starts at
  // 0 and would hide it. A run without clients prints -1.
  int64_t serverEntities = -1;
  int64_t patches = 0;
  for (const auto& driver : drivers_) {
    serverEntities = std::max(serverEntities, driver->ProgressServerEntities());
    patches += driver->ProgressPatches();
  }
  std::string out = fmt::format(
      "fernmarch-bridge-sim: {} client(s), {} ticks in {:.1f} s against {}, seed {}\n",
      drivers_.size(), ticksDone_.load(), elapsedSeconds_, options_.address, options_.seed);
  if (!drivers_.empty()) {
    out += fmt::format("world: {} ({}), fingerprint {:016x}\n", drivers_.front()->Options().worldId,
                       Calendar::Text(drivers_.front()->ProgressWorldTime()),
                       drivers_.front()->World().Fingerprint());
  }
  out += stats_.Table(elapsedSeconds_);
  out += fmt::format(
      "entities: the game holds {} creatures, the server reported {}; spawns {} (confirmed {}, "
      "newborn {}, refused {}), despawns {}, handed back on chunk load {}, recognised {}, "
      "settlers {}, registered by the game {}\n",
      creatures, serverEntities, all.spawnsReceived, all.spawnsConfirmed, all.newbornsReceived,
      all.spawnsFailed, all.despawns, all.handedBackOnLoad, all.recognizedOnLoad,
      all.settlersReceived, all.registrations);
  out += fmt::format(
      "events sent: deaths {} (player kills {}, villagers {}), damage {}, other {}; home updates "
      "{}, homes chosen {}\n",
      all.deathsReported, all.playerKills, all.settlerDeaths, all.damageEvents, all.otherEvents,
      all.homeUpdates, all.homesChosen);
  out += fmt::format(
      "habitat: {} patches; {} regions exported covering {} chunks; chunk loads {}, unloads {}; "
      "tier changes {}; work orders {} (completed {}, progress reports {}); terrain checks {}\n",
      patches, all.regionsExported, all.exportedCoveredChunks, all.chunkLoads, all.chunkUnloads,
      all.tierChanges, all.workOrdersCreated, all.workOrdersCompleted, all.progressReports,
      all.terrainChecks);
  out += "events received:";
  if (all.eventsReceived.empty()) out += " none";
  for (const auto& [type, count] : all.eventsReceived) out += fmt::format(" {} {}", type, count);
  out += "\n";
  out += fmt::format(
      "mismatches: {} (saved creatures lost on chunk load {}, terrain {}, construction {}, "
      "settlements {}, spawned and despawned in one answer {}); past their lifespan {}; gone "
      "while other bridges share the world {}\n",
      all.Mismatches(), all.lostOnLoad, all.terrainMismatches, all.constructionMismatches,
      all.settlementMismatches, all.spawnedAndDespawned, all.agedOut, all.goneWhileShared);
  uint64_t problems = 0;
  for (const auto& driver : drivers_) {
    out += driver->Result().Text() + "\n";
    problems += driver->Result().Problems();
    if (drivers_.size() > 1) break;  // the reason is the same for every client
  }
  const uint64_t failed = stats_.Failures();
  if (failed == 0 && all.Mismatches() == 0 && problems == 0) {
    out += "result: OK\n";
  } else {
    out += fmt::format(
        "result: FAILED ({} calls failed, {} mismatches, {} "
        "verification problems)\n",
        failed, all.Mismatches(), problems);
  }
  return out;
}

}  // namespace fernmarch::bridge_sim
