#include "web/sse_broadcaster.h"

#include <algorithm>

#include "web/json_out.h"

namespace fernmarch::web {

SSEBroadcaster::Subscription::Subscription(SSEBroadcaster* owner, std::function<void()> wake)
    : owner_(owner), wake_(std::move(wake)) {}

SSEBroadcaster::Subscription::~Subscription() { Unsubscribe(); }

std::optional<SSEBroadcaster::Message> SSEBroadcaster::Subscription::TryPop() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Message message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

size_t SSEBroadcaster::Subscription::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void SSEBroadcaster::Subscription::Unsubscribe() {
  owner_->unsubscribe(this);
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

bool SSEBroadcaster::Subscription::offer(const Message& message) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kQueueCapacity) return false;
    queue_.push_back(message);
  }
  if (wake_) wake_();
  return true;
}

SSEBroadcaster::SSEBroadcaster(util::Logger& logger) : logger_(logger) {}

SSEBroadcaster::~SSEBroadcaster() = default;

std::shared_ptr<SSEBroadcaster::Subscription> SSEBroadcaster::Subscribe(
    std::function<void()> wake) {
  std::shared_ptr<Subscription> subscription(new Subscription(this, std::move(wake)));
  std::lock_guard lock(mu_);
  subscribers_.push_back(subscription.get());
  return subscription;
}

void SSEBroadcaster::unsubscribe(Subscription* subscription) {
  std::lock_guard lock(mu_);
  const auto it = std::find(subscribers_.begin(), subscribers_.end(), subscription);
  if (it != subscribers_.end()) subscribers_.erase(it);
}

void SSEBroadcaster::Broadcast(Message message) {
  std::lock_guard lock(mu_);
  for (Subscription* subscription : subscribers_) subscription->offer(message);
}

size_t SSEBroadcaster::SubscriberCount() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

util::StatusOr<std::string> SSEBroadcaster::EncodeSnapshot(
    const std::vector<store::EcoEntity>& entities) {
  JsonOut out;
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
  auto next = std::chrono::steady_clock::now() + kInterval;
  while (true) {
    {
      std::unique_lock lock(runMu_);
      if (runChanged_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
    // Missed ticks are not made up: the next one is due one interval after
    // the latest that was due.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kInterval;
    if (SubscriberCount() == 0) continue;
    util::StatusOr<std::string> encoded = EncodeSnapshot(entityStore.All());
    {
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
