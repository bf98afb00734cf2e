#include "client/base/random.h"

#include <mutex>
#include <random>

namespace aq {

namespace {

class DefaultRandom final : public RandomSource {
 public:
  uint64_t upTo(uint64_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_int_distribution<uint64_t>(0, max)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_{std::random_device{}()};
};

}  // namespace

RandomSource& defaultRandom() {
  static DefaultRandom source;
  return source;
}

}  // namespace aq
