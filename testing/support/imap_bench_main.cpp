// The IMAP side of bench/imap.sh.
//   aq-imap-bench serve COUNT PASSWORD   a Dovecot with COUNT messages; prints
//                                        "PORT CAFILE" and runs until stdin ends
//   aq-imap-bench search PORT CAFILE PASSWORD
//                                        one mail.search through the adapter
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/credentials/imap_mail.h"
#include "testing/support/dovecot_server.h"
#include "testing/support/test_ca.h"

namespace {

using namespace aq;

// The server is a local object, so Dovecot runs until this function returns at the end of stdin.
int serve(int count, const std::string& password) {
  testing::DovecotServer::Options options;
  options.user = "bench@example.test";
  options.password = password;
  // Spread over 2025, one message every ~52 minutes, each with one attachment.
  const int64_t start = 1735689600;  // 2025-01-01T00:00:00Z
  // Sender names repeat every 50 messages (message 50 is "Sender 0" again), but the address is the
  // same throughout, so the query in search() fits them all.
  for (int i = 0; i < count; ++i) {
    std::string raw = "From: Sender " + std::to_string(i % 50) +
                      " <sender@example.test>\r\nTo: bench@example.test\r\nSubject: Report " + std::to_string(i) +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nbody " +
                      std::to_string(i) +
                      "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
                      "filename=\"r.pdf\"\r\n\r\nJVBERg==\r\n--b--\r\n";
    // At 3153 seconds apart, index 10001 is the last one inside 2025: it falls at second
    // 31,533,153 of 31,536,000.
    options.messages.push_back({raw, start + static_cast<int64_t>(i) * 3153, ""});
  }
  testing::DovecotServer server(std::move(options));
  if (!server.unavailable().empty()) {
    std::cerr << server.unavailable() << "\n";
    return 1;
  }
  // Written and closed before the port line is printed, so whoever waits for that line finds a
  // complete file.
  std::ofstream ca(testing::TestCa::shared().directory() + "/bench-ca.pem");
  ca << testing::TestCa::shared().caPem();
  ca.close();
  // endl flushes, which a reader on a pipe needs because the process keeps running.
  std::cout << server.port() << " " << testing::TestCa::shared().directory() << "/bench-ca.pem" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int search(const std::string& port, const std::string& caFile, const std::string& password) {
  std::ifstream f(caFile);
  std::stringstream pem;
  pem << f.rdbuf();
  credentials::imapMail adapter;
  adapter.tlsConfig = credentials::TlsBaseConfig{false, pem.str(), 0};
  credentials::mailPolicy policy{"127.0.0.1:" + port, "localhost", "INBOX"};
  credentials::mailQuery q;
  q.From = "sender@example.test";
  q.Since = "2025-01-01";
  q.Before = "2026-01-01";
  q.Limit = 20;
  // The password is inserted as it is, so it must not contain quotes or backslashes.
  std::string creds = R"({"username":"bench@example.test","password":")" + password + R"("})";
  auto r = adapter.Read({}, policy, creds, "mail.search", q);
  if (!r.ok()) {
    std::cerr << r.error().message() << "\n";
    return 1;
  }
  // back() needs a non-empty list, hence the 0 for no hits.
  std::cout << r->Items.size() << " items, last uid " << (r->Items.empty() ? 0 : r->Items.back().UID) << "\n";
  return 0;
}

}  // namespace

// argc includes the program name, so serve needs 4 and search 5. Bad usage exits with 2, a failed
// run with 1.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4) return serve(std::stoi(argv[2]), argv[3]);
  if (mode == "search" && argc == 5) return search(argv[2], argv[3], argv[4]);
  std::cerr << "usage: aq-imap-bench serve COUNT PASSWORD | search PORT CAFILE PASSWORD\n";
  return 2;
}
