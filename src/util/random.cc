/*
 * Turns raw 64-bit engine outputs into floats, bounded integers and permutations, and supplies
 * seeds; each draw advances the engine, so a fixed seed repeats results only for the same sequence
 * of calls.
 */
#include "util/random.h"

#include <chrono>

namespace fernmarch::util {

uint64_t Random::WallClockSeed() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

uint64_t Random::RandomSeed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The top 53 bits, as many as a double holds exactly, are scaled by 2^-53, so the largest result
// is 1 - 2^-53 and never 1.
double Random::Float64() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

int64_t Random::Int63() { return static_cast<int64_t>(engine_() >> 1); }

int64_t Random::Intn(int64_t n) {
  if (n <= 0) return 0;
  // Rejection sampling keeps every value equally likely.
  const uint64_t bound = static_cast<uint64_t>(n);
  // The largest usable multiple of bound: for n = 10 it ends in 610, and the draws ending in 610
  // to 615 are repeated, as they would favour the remainders 0 to 5.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t draw;
  do {
    draw = engine_();
  } while (draw >= limit);
  return static_cast<int64_t>(draw % bound);
}

// Shuffles while filling: i goes to a random place j <= i, and the value that was there moves to
// the end.
std::vector<int> Random::Perm(int n) {
  std::vector<int> out(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    const int j = static_cast<int>(Intn(i + 1));
    out[static_cast<size_t>(i)] = out[static_cast<size_t>(j)];
    out[static_cast<size_t>(j)] = i;
  }
  return out;
}

}  // namespace fernmarch::util
