// Digests, MACs and randomness from OpenSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hex of sha256(bytes).
std::string sha256Hex(std::string_view bytes);
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// SHA-256 fed piece by piece, for data that passes by once (a file being sent
// or received) and is never held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // Lower-case hex of everything fed so far; the stream starts afresh after it.
  std::string finishHex();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// n bytes from the system's secure generator.
Result<std::string> randomBytes(size_t n);

// Overwrites memory in a way the optimiser may not drop. The string form wipes
// its whole buffer (spare capacity too) and leaves the string empty.
void secureZero(std::string& s);
void secureZero(void* data, size_t n);

}  // namespace aq
