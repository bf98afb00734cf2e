// agent-quorvel-local-service: the in-memory stand-in for the messaging
// service, on 127.0.0.1, for the demo and for tests that drive the built
// executable. Prints one JSON line with its URL and a fresh invitation, then
// serves until standard input ends or an interrupt arrives.
//
//   agent-quorvel-local-service [--port N] [--tls]
//
// With --tls it serves HTTPS with a certificate of the test CA and names the
// CA file in "ca_file" (point SSL_CERT_FILE at it).
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "client/base/json.h"
#include "client/platform/console.h"
#include "client/platform/signals.h"
#include "testing/local_service.h"
#include "testing/test_ca.h"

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

  auto stop = aq::platform::interruptToken();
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

  // The reader ends the service when standard input closes; it is left
  // blocked in its read when an interrupt ends the service first.
  std::thread([stop] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    stop->cancel();
  }).detach();
  while (!stop->waitFor(std::chrono::hours(1))) {
  }
  service.reset();
  return 0;
}
