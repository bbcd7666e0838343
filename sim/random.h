// A small seeded generator whose sequence is fixed by its own code, so a
// fault run reproduces bit for bit on every compiler and library.
#pragma once

#include <cstdint>

namespace sim {

class Random {
 public:
  explicit Random(uint64_t seed = 0) : state_(seed) {}

  void Seed(uint64_t seed) { state_ = seed; }

  // SplitMix64.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // True with the given probability (0 never draws).
  bool Chance(double p) {
    if (p <= 0.0) return false;
    return double(Next() >> 11) * (1.0 / 9007199254740992.0) < p;
  }

  uint8_t Byte() { return uint8_t(Next() >> 56); }

 private:
  uint64_t state_;
};

}  // namespace sim
