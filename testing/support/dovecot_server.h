// A real Dovecot IMAP server for the mail adapter's tests and benchmark: a
// scratch configuration with implicit TLS on a free 127.0.0.1 port (a
// test-CA certificate), one passwd-file user and a Maildir written from the
// given messages, run in the foreground as a child of its own and stopped
// by its id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aq::testing {

struct DovecotMessage {
  std::string raw;           // the whole message, CR LF line ends
  int64_t internalDate = 0;  // seconds since the epoch (the file's mtime)
  // The folder's directory name in the Maildir++ layout (".Name", in the
  // modified UTF-7 Dovecot stores); empty for INBOX.
  std::string folderDir;
};

class DovecotServer {
 public:
  struct Options {
    std::string user = "alice@example.test";
    std::string password;
    std::vector<DovecotMessage> messages;
  };

  explicit DovecotServer(Options options);
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Empty when the server runs; otherwise why not (for GTEST_SKIP).
  const std::string& unavailable() const { return unavailable_; }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Dovecot's log so far (for a failing test's message).
  std::string log() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string unavailable_;
  uint16_t port_ = 0;
};

}  // namespace aq::testing
