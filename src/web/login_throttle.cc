/*
 * Computes when a login may be answered but does not wait itself. An address gets an entry at its
 * first failure; a success, expiry or lack of room removes it. The whole attempt runs under the
 * mutex, which pruneLocked expects to be held.
 */
#include "web/login_throttle.h"

#include <algorithm>

namespace fernmarch::web {

LoginThrottle::Clock::time_point LoginThrottle::Attempt(const std::string& address, bool succeeded,
                                                        Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address);
  if (it != entries_.end() && now - it->second.lastSeen > kForgetAfter) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    if (succeeded) return now;
    if (entries_.size() >= kMaxAddresses) pruneLocked(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& entry = it->second;
  // Attempts from one address are answered one after another, each no
  // earlier than the delay its predecessors' failures have earned.
  const Clock::time_point answer = std::max(now, entry.nextAnswer);
  if (succeeded) {
    entries_.erase(it);
    return answer;
  }
  ++entry.failures;
  // Failures 1, 2 and 3 earn 250, 500 and 1000 ms, and the sixth reaches the 8000 ms cap. Three
  // failures arriving at one instant t are answered at t, t+250 and t+750 ms. Limiting the
  // exponent to 10 bounds the shift.
  auto delay = kFirstDelay * (1LL << std::min(entry.failures - 1, 10));
  delay = std::min<std::chrono::milliseconds>(delay, kMaxDelay);
  entry.nextAnswer = answer + delay;
  entry.lastSeen = now;
  return answer;
}

void LoginThrottle::pruneLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.lastSeen > kForgetAfter) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: drop the entry seen longest ago.
  while (entries_.size() >= kMaxAddresses) {
    auto stalest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
    entries_.erase(stalest);
  }
}

}  // namespace fernmarch::web
