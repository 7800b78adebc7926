#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fernmarch::store {

// An optional value kept out of line: one pointer when absent, the value on
// the heap when present. Reads like std::optional (has_value, *, ->, emplace,
// reset, assignment from a value, an optional or std::nullopt, conversion to
// an optional). Copies are
// deep, so a copy never aliases the original; a moved-from box is empty.
template <typename T>
class BoxedOptional {
 public:
  using value_type = T;

  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(T value) : value_(std::make_unique<T>(std::move(value))) {}
  BoxedOptional(std::optional<T> value) {
    if (value.has_value()) value_ = std::make_unique<T>(std::move(*value));
  }
  BoxedOptional(const BoxedOptional& other)
      : value_(other.value_ != nullptr ? std::make_unique<T>(*other.value_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this == &other) return *this;
    if (other.value_ == nullptr) {
      value_.reset();
    } else if (value_ != nullptr) {
      *value_ = *other.value_;
    } else {
      value_ = std::make_unique<T>(*other.value_);
    }
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  ~BoxedOptional() = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // A copy of the value, or nullopt.
  operator std::optional<T>() const {
    return value_ != nullptr ? std::optional<T>(*value_) : std::nullopt;
  }

  // These require has_value().
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  // Replaces any value with one made from `args`.
  template <typename... Args>
  T& emplace(Args&&... args) {
    value_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *value_;
  }
  void reset() { value_.reset(); }

  // Equal when both are absent or both hold equal values, as std::optional.
  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (a.value_ == nullptr || b.value_ == nullptr) return a.value_ == b.value_;
    return *a.value_ == *b.value_;
  }
  friend bool operator==(const BoxedOptional& a, const T& b) {
    return a.value_ != nullptr && *a.value_ == b;
  }
  friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return a.value_ == nullptr; }

 private:
  std::unique_ptr<T> value_;
};

// A creature's or settler's home, mirrored from the home manager's record.
struct HomeData {
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string HomeType;
  double EstablishedTime = 0;
  std::string MateUUID;
  std::string State;  // "seeking", "establishing", "active" or "abandoned".
  std::string EntranceSize;

  bool operator==(const HomeData&) const = default;
};

// The herd an entity belongs to.
struct HerdMembership {
  std::string HerdID;
  std::string Role;
  double HerdCenterX = 0;
  double HerdCenterZ = 0;
  int32_t HerdSize = 0;

  bool operator==(const HerdMembership&) const = default;
};

// One creature or settler, keyed by its UUID text. A plain value: copying an
// EcoEntity copies its tags, home and herd, so a copy never aliases the
// original. Tags, home and herd are kept out of line, so that an entity
// without them costs one pointer for each.
struct EcoEntity {
  using TagList = std::vector<std::string>;

  std::string UUID;
  std::string SpeciesID;
  std::string OwnerModID;
  double X = 0;
  double Y = 0;
  double Z = 0;
  std::string SimState;
  float Health = 0;
  float Saturation = 0;
  std::string AddonData;  // JSON text owned by the game-side mod; empty when unset.
  // Absent (no list) and empty are different states and both survive copies.
  BoxedOptional<TagList> Tags;
  std::string VsCode;
  double BirthTime = 0;  // World hours; 0 or less means unknown.
  std::string AgeStage;
  std::string ParentUUID;
  double LastBreedTime = 0;  // World hours; 0 means never.
  BoxedOptional<HomeData> Home;
  BoxedOptional<HerdMembership> Herd;

  // The chunk column holding the entity: floor(X / 32), floor(Z / 32), rounded
  // towards minus infinity. Coordinates beyond the int32 chunk range saturate
  // to its ends; a NaN coordinate yields chunk 0 on that axis.
  std::pair<int32_t, int32_t> ChunkKey() const;

  // True if Tags holds `tag` (exact, case-sensitive).
  bool HasTag(const std::string& tag) const;

  bool operator==(const EcoEntity&) const = default;
};

}  // namespace fernmarch::store
