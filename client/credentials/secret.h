// Secret bytes that are overwritten when they go, whichever way the code that
// holds them leaves.
#pragma once

#include <string>
#include <utility>

#include "client/base/crypto.h"

namespace aq::credentials {

class Secret {
 public:
  Secret() = default;
  // A short string moves by copying out of its inline buffer, which keeps
  // the bytes; that copy is wiped here too.
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) { secureZero(bytes); }
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { secureZero(other.bytes_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      secureZero(bytes_);
      bytes_ = std::move(other.bytes_);
      secureZero(other.bytes_);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { secureZero(bytes_); }

  const std::string& bytes() const { return bytes_; }
  // For filling in place; whatever is put here is wiped with the rest.
  std::string& mutableBytes() { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  void wipe() { secureZero(bytes_); }

 private:
  std::string bytes_;
};

}  // namespace aq::credentials
