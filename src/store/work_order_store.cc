#include "store/work_order_store.h"

#include <mutex>
#include <utility>

namespace fernmarch::store {

void WorkOrderStore::Add(WorkOrder order) {
  std::string key = order.OrderID;
  std::unique_lock lock(mu_);
  orders_.insert_or_assign(std::move(key), std::move(order));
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
  for (const auto& [id, order] : orders_) {
    if (order.VillageID == villageID) out.push_back(order);
  }
  return out;
}

bool WorkOrderStore::Update(const std::string& orderID, const std::function<void(WorkOrder&)>& fn) {
  std::unique_lock lock(mu_);
  auto it = orders_.find(orderID);
  if (it == orders_.end()) return false;
  fn(it->second);
  if (it->second.OrderID != it->first) it->second.OrderID = it->first;
  return true;
}

void WorkOrderStore::Remove(const std::string& orderID) {
  std::unique_lock lock(mu_);
  orders_.erase(orderID);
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

void WorkOrderStore::Clear() {
  std::unordered_map<std::string, WorkOrder> empty;
  std::unique_lock lock(mu_);
  orders_.swap(empty);
}

void WorkOrderStore::LoadFrom(std::vector<WorkOrder> orders) {
  std::unordered_map<std::string, WorkOrder> replacement;
  replacement.reserve(orders.size());
  for (WorkOrder& order : orders) {
    std::string key = order.OrderID;
    replacement.insert_or_assign(std::move(key), std::move(order));
  }
  std::unique_lock lock(mu_);
  orders_.swap(replacement);
}

}  // namespace fernmarch::store
