#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fernmarch::web {

// Slows password guessing per client address: each failed login from an
// address pushes the earliest time at which that address's next login may be
// answered further out (doubling from kFirstDelay up to kMaxDelay); a
// successful login forgets the address. Attempts are never refused, only
// answered later, so the replies themselves stay the same.
//
// Safe for concurrent use; mu_ guards the table, which holds at most
// kMaxAddresses entries (the stalest are dropped first).
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{8000};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr size_t kMaxAddresses = 10000;

  // Records one login attempt from `address` arriving at `now` that
  // succeeded or not, and returns when its answer may be sent.
  Clock::time_point Attempt(const std::string& address, bool succeeded, Clock::time_point now);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point nextAnswer{};
    Clock::time_point lastSeen{};
  };
  void pruneLocked(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // Guarded by mu_.
};

}  // namespace fernmarch::web
