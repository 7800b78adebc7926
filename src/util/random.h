#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace fernmarch::util {

// A seedable pseudo-random generator with the draws the simulation uses.
// Not safe for concurrent use: each owner guards its generator with its own
// lock.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}

  // A seed from the wall clock in nanoseconds since the Unix epoch.
  static uint64_t WallClockSeed();
  // A seed from the operating system's random source.
  static uint64_t RandomSeed();

  // Uniform in [0, 1).
  double Float64();
  // Uniform non-negative 63-bit integer.
  int64_t Int63();
  // Uniform in [0, n); 0 when n <= 0.
  int64_t Intn(int64_t n);
  // A uniformly random permutation of 0 .. n-1.
  std::vector<int> Perm(int n);

 private:
  std::mt19937_64 engine_;
};

}  // namespace fernmarch::util
