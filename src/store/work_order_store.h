#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/work_order.h"
#include "util/status.h"

namespace fernmarch::store {

// The memory an order takes, roughly: its records and the texts they hold.
size_t WorkOrderBytes(const WorkOrder& order);

// Owns the construction work orders, keyed by OrderID, with their zones and
// blocks.
//
// Bounded: Add refuses an order that would take the store past `maxOrders`
// orders (default 10,000) or `maxBytes` bytes (default 256 MiB, as counted by
// WorkOrderBytes). Replacing an order counts only the difference. LoadFrom
// takes what was stored as it is; Add then refuses new orders until the store
// is back within its bounds.
//
// Safe for concurrent use; reads hand out deep copies (zones and blocks
// included). Lists come back in no fixed order.
class WorkOrderStore {
 public:
  struct Limits {
    size_t maxOrders = 10000;
    size_t maxBytes = size_t{256} << 20;
  };

  WorkOrderStore();
  explicit WorkOrderStore(Limits limits);
  WorkOrderStore(const WorkOrderStore&) = delete;
  WorkOrderStore& operator=(const WorkOrderStore&) = delete;

  // Stores the order under its OrderID, replacing any order with that id.
  // Fails with ResourceExhausted, changing nothing, when the store would pass
  // a bound.
  util::Status Add(WorkOrder order);

  // A copy of the order, or nullopt for an unknown id.
  std::optional<WorkOrder> Get(const std::string& orderID) const;

  // Copies of every order whose VillageID is `villageID`.
  std::vector<WorkOrder> GetByVillage(const std::string& villageID) const;

  // If the order exists, runs `fn` on the stored order under the exclusive
  // lock and returns true; otherwise returns false without calling `fn`. `fn`
  // must not call the store. The key is fixed: a change of OrderID is undone.
  bool Update(const std::string& orderID, const std::function<void(WorkOrder&)>& fn);

  // Deletes the order; an unknown id does nothing.
  void Remove(const std::string& orderID);

  // Copies of all orders.
  std::vector<WorkOrder> All() const;

  // Number of orders.
  size_t Count() const;
  // Bytes the orders count for, the sum of their WorkOrderBytes.
  size_t Bytes() const;

  // Removes every order.
  void Clear();

  // Replaces the whole contents with `orders`, keyed by OrderID; of several
  // with one id the later wins.
  void LoadFrom(std::vector<WorkOrder> orders);

 private:
  // Constant after construction
  const Limits limits_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_
  std::unordered_map<std::string, WorkOrder> orders_;
  size_t bytes_ = 0;
};

}  // namespace fernmarch::store
