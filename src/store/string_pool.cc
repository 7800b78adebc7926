/*
 * Stores each distinct text once: entries_ is a directory addressed by id, and index_ is a hash
 * table of ids that finds the entry for a text. Acquire looks a text up and adds it on a miss,
 * taking a freed id first; Release undoes this at the last use. Both resize the index as live_
 * changes, which leaves free positions for probes to end at.
 */
#include "store/string_pool.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace fernmarch::store {
namespace {

constexpr size_t kMinIndex = 16;
constexpr size_t kNoPos = static_cast<size_t>(-1);
// A text that reaches this many uses stays for good rather than wrap its
// count.
constexpr uint32_t kPinned = UINT32_MAX;

}  // namespace

StringPool::StringPool() : entries_(1) {}

uint32_t StringPool::Hash(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

StringPool::Id StringPool::Acquire(std::string_view text) {
  if (text.empty()) return kEmpty;
  const uint32_t hash = Hash(text);
  if (const size_t pos = findPos(text, hash); pos != kNoPos) {
    Entry& entry = entries_[index_[pos]];
    if (entry.uses != kPinned) ++entry.uses;
    return index_[pos];
  }
  Id id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<Id>(entries_.size());
    entries_.emplace_back();
  }
  Entry& entry = entries_[id];
  entry.text.assign(text);
  entry.hash = hash;
  entry.uses = 1;
  ++live_;
  // Must come before insertIndex, which needs a table with a free position. The first text creates
  // 16 positions; the ninth gives 18 > 16 and doubles them to 32.
  if (live_ * 2 > index_.size()) rebuildIndex(index_.empty() ? kMinIndex : index_.size() * 2);
  insertIndex(id);
  return id;
}

void StringPool::Release(Id id) {
  if (id == kEmpty) return;
  Entry& entry = entries_[id];
  if (entry.uses == kPinned || --entry.uses > 0) return;
  // findPos compares texts, so the index position has to go before the text is cleared.
  eraseIndexAt(findPos(entry.text, entry.hash));
  std::string().swap(entry.text);
  --live_;
  ++generation_;
  if (live_ == 0) {
    // Nothing held: the directory starts over.
    Clear();
    return;
  }
  free_.push_back(id);
  // Shrinking waits until the index is under one eighth full, so that growth is not due again at
  // once: 7 texts in 64 positions move to 16, still under half full.
  if (index_.size() > kMinIndex && live_ * 8 < index_.size())
    rebuildIndex(std::max(kMinIndex, index_.size() / 4));
}

void StringPool::assignOther(Id* id, std::string_view text) {
  // Acquiring before releasing keeps the old id from being freed and reused for the new text, so a
  // changed text always gets a different id.
  const Id old = *id;
  *id = Acquire(text);
  Release(old);
}

void StringPool::Clear() {
  std::vector<Entry>(1).swap(entries_);
  std::vector<Id>().swap(free_);
  std::vector<Id>().swap(index_);
  live_ = 0;
  ++generation_;
}

size_t StringPool::findPos(std::string_view text, uint32_t hash) const {
  if (index_.empty()) return kNoPos;
  const size_t mask = index_.size() - 1;
  for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const Id id = index_[pos];
    if (id == kEmpty) return kNoPos;
    const Entry& entry = entries_[id];
    if (entry.hash == hash && entry.text == text) return pos;
  }
}

void StringPool::insertIndex(Id id) {
  const size_t mask = index_.size() - 1;
  size_t pos = entries_[id].hash & mask;
  while (index_[pos] != kEmpty) pos = (pos + 1) & mask;
  index_[pos] = id;
}

void StringPool::eraseIndexAt(size_t pos) {
  // Backward-shift deletion, so that no probe stops at a gap short of its
  // text.
  const size_t mask = index_.size() - 1;
  size_t gap = pos;
  for (size_t at = (pos + 1) & mask; index_[at] != kEmpty; at = (at + 1) & mask) {
    const size_t home = entries_[index_[at]].hash & mask;
    // An id may stay only if its home lies after the gap, up to its own position, counted around
    // the ring. With the gap at 3, an id at 4 with home 4 stays, while one with home 3 moves into
    // the gap. The second case covers a probe that has wrapped past the end.
    const bool stays = gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
    if (stays) continue;
    index_[gap] = index_[at];
    gap = at;
  }
  index_[gap] = kEmpty;
}

void StringPool::rebuildIndex(size_t capacity) {
  std::vector<Id> old = std::move(index_);
  index_.assign(capacity, kEmpty);
  for (const Id id : old) {
    if (id != kEmpty) insertIndex(id);
  }
}

}  // namespace fernmarch::store
