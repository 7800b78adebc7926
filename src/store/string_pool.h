#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace fernmarch::store {

// Texts kept once for many users, each counted by its uses: Acquire hands out
// a small id for a text and counts one use, Release counts one fewer, and the
// last Release drops the text. The empty text is id kEmpty, always present and
// never counted. A text that reaches 2^32 - 1 uses stays for good.
//
// What it holds is bounded by what is in use: the texts with at least one use,
// plus a directory of 40 bytes per text for the most distinct texts held at
// one time (an id freed by a drop is reused before the directory grows) and an
// index of at most 32 bytes per text held (64 bytes at least).
//
// Not safe for concurrent use: its owner guards it.
class StringPool {
 public:
  using Id = uint32_t;
  static constexpr Id kEmpty = 0;

  StringPool();
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;

  // The id of `text`, added if not held, with one more use counted (none for
  // the empty text).
  Id Acquire(std::string_view text);

  // Counts one use of `id` fewer; the last use drops its text. `id` must have
  // been acquired and not released as often; kEmpty is ignored.
  void Release(Id id);

  // Makes `*id` the id of `text`: acquires the new id and releases the old
  // one, or does nothing when `*id` already holds `text`.
  void Assign(Id* id, std::string_view text) {
    if (!Same(entries_[*id].text, text)) assignOther(id, text);
  }

  // The text of a held id (of kEmpty: the empty text). The reference stays
  // valid until the id's text is dropped.
  const std::string& Text(Id id) const { return entries_[id].text; }

  // Number of distinct non-empty texts held.
  size_t Size() const { return live_; }

  // Changes whenever a text is dropped, so that an id can stand for another
  // text from then on: while it stays the same, every id held keeps its text.
  uint64_t Generation() const { return generation_; }

  // Drops every text and gives the memory back.
  void Clear();

 private:
  struct Entry {
    std::string text;
    uint32_t hash = 0;
    uint32_t uses = 0;  // 0 for a free entry (and for kEmpty).
  };

  // a == b, inline and without loops for texts up to 16 bytes: most texts
  // are short, and most assignments keep them.
  static bool Same(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n > 16) return std::memcmp(p, q, n) == 0;
    if (n >= 8)
      return Load<uint64_t>(p) == Load<uint64_t>(q) &&
             Load<uint64_t>(p + n - 8) == Load<uint64_t>(q + n - 8);
    if (n >= 4)
      return Load<uint32_t>(p) == Load<uint32_t>(q) &&
             Load<uint32_t>(p + n - 4) == Load<uint32_t>(q + n - 4);
    if (n == 0) return true;
    return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
  }
  template <typename T>
  static T Load(const char* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
  }
  void assignOther(Id* id, std::string_view text);
  static uint32_t Hash(std::string_view text);
  size_t findPos(std::string_view text, uint32_t hash) const;  // Index position or npos.
  void insertIndex(Id id);
  void eraseIndexAt(size_t pos);
  void rebuildIndex(size_t capacity);

  // entries_[0] is the empty text; the others hold texts in use or are free
  // (empty, listed in free_).
  std::vector<Entry> entries_;
  std::vector<Id> free_;
  size_t live_ = 0;
  uint64_t generation_ = 0;
  // Open addressing with linear probing over ids (kEmpty marks a free
  // position); a power of two in size, at most half full.
  std::vector<Id> index_;
};

}  // namespace fernmarch::store
