// Randomness that needs no secrecy (jitter, spreading of retries), behind a
// small interface so that tests can fix the draws.
#pragma once

#include <cstdint>

namespace aq {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly drawn whole number from 0 to max, both included.
  virtual uint64_t upTo(uint64_t max) = 0;
};

// A non-cryptographic generator seeded once per process; safe from any thread.
RandomSource& defaultRandom();

}  // namespace aq
