/*
 * Turns the entity list into JSON snapshots and publishes them through the shared fan-out. Run is
 * the task loop: it sleeps until the next tick, skips the work when nobody is subscribed, encodes
 * the entities and hands one shared string to Broadcast. Stop sets its flag under the mutex the
 * sleep uses, so a sleeping Run wakes and returns.
 */
#include "web/sse_broadcaster.h"

#include "util/json_writer.h"

namespace fernmarch::web {

SSEBroadcaster::SSEBroadcaster(util::Logger& logger) : logger_(logger) {}

std::unique_ptr<SSEBroadcaster::Subscription> SSEBroadcaster::Subscribe(
    std::function<void()> wake) {
  return fanout_.Subscribe(kQueueCapacity, {}, std::move(wake));
}

void SSEBroadcaster::Broadcast(Message message) { fanout_.Publish(std::move(message)); }

size_t SSEBroadcaster::SubscriberCount() const { return fanout_.SubscriberCount(); }

util::StatusOr<std::string> SSEBroadcaster::EncodeSnapshot(
    const std::vector<store::EcoEntity>& entities) {
  util::JsonWriter out;
  out.BeginArray();
  for (const store::EcoEntity& entity : entities) {
    out.BeginObject();
    out.Key("uuid").String(entity.UUID);
    out.Key("species_id").String(entity.SpeciesID);
    out.Key("x").Double(entity.X);
    out.Key("y").Double(entity.Y);
    out.Key("z").Double(entity.Z);
    out.Key("vs_code").String(entity.VsCode);
    out.Key("sim_state").String(entity.SimState);
    out.EndObject();
  }
  out.EndArray();
  return out.Finish();
}

void SSEBroadcaster::Run(const store::EntityStore& entityStore) {
  // Deadlines advance in whole intervals from here, so encoding time does not shift them. If the
  // build of the 2 s tick lasts until 7 s, the 4 s tick runs late at 7 s, the 6 s one is skipped
  // and the next is due at 8 s.
  auto next = std::chrono::steady_clock::now() + kInterval;
  while (true) {
    {
      std::unique_lock lock(runMu_);
      // The predicate is tested before sleeping, so a Stop that came before Run is still seen.
      // False means the deadline passed.
      if (runChanged_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
    // Missed ticks are not made up: the next one is due one interval after
    // the latest that was due.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kInterval;
    // Tested after next has moved on, so an idle round goes back to sleep instead of spinning.
    if (SubscriberCount() == 0) continue;
    util::StatusOr<std::string> encoded = EncodeSnapshot(entityStore.All());
    {
      // Held for the count alone, so Stop and SnapshotsBuilt never wait for an encoding. Failed
      // encodings are counted too.
      std::lock_guard lock(runMu_);
      ++snapshotsBuilt_;
    }
    if (!encoded.ok()) {
      logger_.Logf("SSE: JSON marshal error: {}", encoded.status().message());
      continue;
    }
    Broadcast(std::make_shared<const std::string>(std::move(encoded).value()));
  }
}

void SSEBroadcaster::Stop() {
  std::lock_guard lock(runMu_);
  stopping_ = true;
  runChanged_.notify_all();
}

uint64_t SSEBroadcaster::SnapshotsBuilt() const {
  std::lock_guard lock(runMu_);
  return snapshotsBuilt_;
}

}  // namespace fernmarch::web
