// A real SMTP server for the SMTP adapter's tests: aiosmtpd (Debian's
// python3-aiosmtpd) run by testing/fakes/aiosmtpd_peer.py on 127.0.0.1 with
// AUTH PLAIN for one user, STARTTLS on one port and implicit TLS on another
// (a test-CA certificate), storing every message it accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aq::testing {

struct StoredMail {
  std::string mailFrom;
  std::vector<std::string> rcptTos;
  std::vector<std::string> mailOptions;  // MAIL FROM parameters, as sent
  std::string content;                   // the DATA bytes as received
};

class AiosmtpdServer {
 public:
  AiosmtpdServer(std::string user, std::string password);
  ~AiosmtpdServer();
  AiosmtpdServer(const AiosmtpdServer&) = delete;
  AiosmtpdServer& operator=(const AiosmtpdServer&) = delete;

  // Empty when the server runs; otherwise why not (for GTEST_SKIP).
  const std::string& unavailable() const { return unavailable_; }
  std::string startTlsAddress() const { return "127.0.0.1:" + std::to_string(startTlsPort_); }
  std::string tlsAddress() const { return "127.0.0.1:" + std::to_string(tlsPort_); }

  // Every message accepted so far, in order.
  std::vector<StoredMail> messages() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string unavailable_;
  uint16_t startTlsPort_ = 0;
  uint16_t tlsPort_ = 0;
};

}  // namespace aq::testing
