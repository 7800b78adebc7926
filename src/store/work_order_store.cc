/*
 * Keeps work orders in a hash map beside a running byte total, so that Add can check its limits
 * without measuring the whole store. Every method that changes the map adjusts bytes_ under the
 * same exclusive lock. Only Add checks the limits; Update and LoadFrom just bring the total up to
 * date.
 */
#include "store/work_order_store.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace fernmarch::store {

// Counts text lengths rather than string capacities, so equal orders count the same however they
// were built, and an order can later be subtracted at the size it was added with.
size_t WorkOrderBytes(const WorkOrder& order) {
  size_t bytes = sizeof(WorkOrder) + order.OrderID.size() + order.VillageID.size() +
                 order.SchematicCode.size();
  for (const WorkZone& zone : order.Zones) {
    bytes += sizeof(WorkZone) + zone.AssignedBuilder.size();
    for (const ZoneBlock& block : zone.Blocks) bytes += sizeof(ZoneBlock) + block.BlockCode.size();
  }
  return bytes;
}

WorkOrderStore::WorkOrderStore() : WorkOrderStore(Limits{}) {}
WorkOrderStore::WorkOrderStore(Limits limits) : limits_(limits) {}

util::Status WorkOrderStore::Add(WorkOrder order) {
  const size_t bytes = WorkOrderBytes(order);
  // A copy, because the order itself is moved into the map together with its key.
  std::string key = order.OrderID;
  std::unique_lock lock(mu_);
  auto it = orders_.find(key);
  const size_t replaced = it == orders_.end() ? 0 : WorkOrderBytes(it->second);
  const size_t count = orders_.size() + (it == orders_.end() ? 1 : 0);
  // The replaced order's bytes come off first; bytes_ includes them, so the unsigned subtraction
  // cannot wrap. With 1000 bytes held, replacing an order of 300 by one of 500 is checked as 1200.
  if (count > limits_.maxOrders || bytes_ - replaced + bytes > limits_.maxBytes) {
    return util::Status(util::StatusCode::kResourceExhausted,
                        fmt::format("work order store full ({} orders, {} bytes; at most {} "
                                    "orders, {} bytes)",
                                    orders_.size(), bytes_, limits_.maxOrders, limits_.maxBytes));
  }
  bytes_ = bytes_ - replaced + bytes;
  if (it == orders_.end()) {
    orders_.emplace(std::move(key), std::move(order));
  } else {
    it->second = std::move(order);
  }
  return util::Status::Ok();
}

std::optional<WorkOrder> WorkOrderStore::Get(const std::string& orderID) const {
  std::shared_lock lock(mu_);
  auto it = orders_.find(orderID);
  if (it == orders_.end()) return std::nullopt;
  return it->second;
}

std::vector<WorkOrder> WorkOrderStore::GetByVillage(const std::string& villageID) const {
  std::vector<WorkOrder> out;
  std::shared_lock lock(mu_);
  // There is no index by village, so this visits every order under the shared lock.
  for (const auto& [id, order] : orders_) {
    if (order.VillageID == villageID) out.push_back(order);
  }
  return out;
}

bool WorkOrderStore::Update(const std::string& orderID, const std::function<void(WorkOrder&)>& fn) {
  std::unique_lock lock(mu_);
  auto it = orders_.find(orderID);
  if (it == orders_.end()) return false;
  // Measured before the callback runs, since it edits the stored order in place and the old size
  // is gone afterwards.
  const size_t before = WorkOrderBytes(it->second);
  fn(it->second);
  // The map key cannot follow a changed OrderID, so the field is put back, and before the recount
  // so that bytes_ matches what stays stored.
  if (it->second.OrderID != it->first) it->second.OrderID = it->first;
  bytes_ = bytes_ - before + WorkOrderBytes(it->second);
  return true;
}

void WorkOrderStore::Remove(const std::string& orderID) {
  std::unique_lock lock(mu_);
  auto it = orders_.find(orderID);
  if (it == orders_.end()) return;
  bytes_ -= WorkOrderBytes(it->second);
  orders_.erase(it);
}

std::vector<WorkOrder> WorkOrderStore::All() const {
  std::vector<WorkOrder> out;
  std::shared_lock lock(mu_);
  out.reserve(orders_.size());
  for (const auto& [id, order] : orders_) out.push_back(order);
  return out;
}

size_t WorkOrderStore::Count() const {
  std::shared_lock lock(mu_);
  return orders_.size();
}

size_t WorkOrderStore::Bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

void WorkOrderStore::Clear() {
  // Declared before the lock, so the swapped-out orders are destroyed after it is released and
  // readers need not wait for that.
  std::unordered_map<std::string, WorkOrder> empty;
  std::unique_lock lock(mu_);
  orders_.swap(empty);
  bytes_ = 0;
}

void WorkOrderStore::LoadFrom(std::vector<WorkOrder> orders) {
  std::unordered_map<std::string, WorkOrder> replacement;
  replacement.reserve(orders.size());
  for (WorkOrder& order : orders) {
    std::string key = order.OrderID;
    replacement.insert_or_assign(std::move(key), std::move(order));
  }
  // Summed over the finished map rather than the input, so duplicates count once: two orders with
  // one id, of 300 and 500 bytes, add only the later one's 500.
  size_t bytes = 0;
  for (const auto& [id, order] : replacement) bytes += WorkOrderBytes(order);
  std::unique_lock lock(mu_);
  orders_.swap(replacement);
  bytes_ = bytes;
}

}  // namespace fernmarch::store
