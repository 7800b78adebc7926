/*
 * Holds births and deaths in two separate queues behind one mutex until a caller drains them
 * together. New notices join at the back and returned births at the front, and both ways in trim
 * from the front to keep the size limit.
 */
#include "simulation/lifecycle_notices.h"

#include <iterator>
#include <utility>

namespace fernmarch::simulation {
namespace {

void Push(std::deque<LifecycleNotices::Notice>& queue, LifecycleNotices::Notice notice) {
  // Makes room before adding, so the queue never exceeds the limit, even briefly.
  if (queue.size() >= LifecycleNotices::kMaxNotices) queue.pop_front();
  queue.push_back(std::move(notice));
}

std::vector<LifecycleNotices::Notice> Drain(std::deque<LifecycleNotices::Notice>& queue) {
  std::vector<LifecycleNotices::Notice> out(std::make_move_iterator(queue.begin()),
                                            std::make_move_iterator(queue.end()));
  // Moving the notices out leaves emptied elements behind, which must go too.
  queue.clear();
  return out;
}

}  // namespace

void LifecycleNotices::AddBirth(std::string uuid, ChunkPos chunk) {
  std::lock_guard lock(mu_);
  Push(births_, {std::move(uuid), chunk});
}

void LifecycleNotices::AddDeath(std::string uuid, ChunkPos chunk) {
  std::lock_guard lock(mu_);
  Push(deaths_, {std::move(uuid), chunk});
}

LifecycleNotices::Batch LifecycleNotices::TakeAll() {
  // One lock spans both drains, so no notice can slip in between them.
  std::lock_guard lock(mu_);
  Batch batch;
  batch.births = Drain(births_);
  batch.deaths = Drain(deaths_);
  return batch;
}

void LifecycleNotices::ReturnBirths(std::vector<Notice> births) {
  std::lock_guard lock(mu_);
  // Trimming below hits the returned births first: 3 returned to 99,999 queued make 100,002, and
  // the first two returned are dropped.
  births_.insert(births_.begin(), std::make_move_iterator(births.begin()),
                 std::make_move_iterator(births.end()));
  while (births_.size() > kMaxNotices) births_.pop_front();
}

void LifecycleNotices::ForgetBirths(const std::unordered_set<std::string>& uuids) {
  if (uuids.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(births_, [&uuids](const Notice& notice) { return uuids.contains(notice.uuid); });
}

size_t LifecycleNotices::BirthCount() const {
  std::lock_guard lock(mu_);
  return births_.size();
}

size_t LifecycleNotices::DeathCount() const {
  std::lock_guard lock(mu_);
  return deaths_.size();
}

void LifecycleNotices::Clear() {
  std::lock_guard lock(mu_);
  births_.clear();
  deaths_.clear();
}

}  // namespace fernmarch::simulation
