#include "client/base/random.h"

#include <random>

#include "client/base/mutex.h"

namespace aq {

namespace {

class DefaultRandom final : public RandomSource {
 public:
  uint64_t upTo(uint64_t max) override {
    MutexLock lock(mu_);
    return std::uniform_int_distribution<uint64_t>(0, max)(gen_);
  }

 private:
  Mutex mu_;
  std::mt19937_64 gen_ AQ_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace

RandomSource& defaultRandom() {
  static DefaultRandom source;
  return source;
}

}  // namespace aq
