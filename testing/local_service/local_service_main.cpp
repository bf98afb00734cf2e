// agent-quorvel-local-service: the in-memory stand-in for the messaging
// service, on 127.0.0.1, for the demo and for tests that drive the built
// executable. Prints one JSON line with its URL and a fresh invitation, then
// serves until standard input ends or an interrupt arrives.
//
//   agent-quorvel-local-service [--port N] [--tls]
//
// With --tls it serves HTTPS with a certificate of the test CA and names the
// CA file in "ca_file" (point SSL_CERT_FILE at it).
#include <iostream>
#include <memory>
#include <string>

#include "client/base/json.h"
#include "client/platform/console.h"
#include "client/platform/signals.h"
#include "testing/local_service/local_service.h"
#include "testing/support/serve_until_stopped.h"
#include "testing/support/test_ca.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << problem << "\nusage: agent-quorvel-local-service [--port N] [--tls]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  aq::platform::useBinaryStandardStreams();
  aq::testing::LocalService::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    std::string value;
    bool hasValue = false;
    if (auto eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
      hasValue = true;
    }
    if (word == "--tls") {
      options.tls = aq::testing::TestServer::Tls::Trusted;
    } else if (word == "--port") {
      if (!hasValue) {
        if (i + 1 >= argc) return usage("--port needs a value");
        value = argv[++i];
      }
      auto n = aq::json::Value::number(value).asUint64();
      if (!n || *n > 65535) return usage("--port must be 0..65535");
      options.port = static_cast<uint16_t>(*n);
    } else {
      return usage("unknown argument " + word);
    }
  }

  // Interrupts are caught from the start, so that one during start-up ends the wait at once.
  aq::platform::interruptToken();
  std::unique_ptr<aq::testing::LocalService> service;
  try {
    service = std::make_unique<aq::testing::LocalService>(options);
  } catch (const std::exception& e) {
    std::cerr << "cannot listen on 127.0.0.1: " << e.what() << "\n";
    return 1;
  }

  aq::json::Value line = aq::json::Value::object();
  line.set("url", service->url());
  line.set("invite", service->createInvitation());
  if (options.tls != aq::testing::TestServer::Tls::None) {
    line.set("ca_file", aq::testing::TestCa::shared().caPemPath());
  }
  std::cout << aq::json::write(line, aq::json::WriteOptions{false, 0}) << std::endl;

  aq::testing::waitUntilInputEndsOrInterrupt();
  service.reset();
  return 0;
}
