// Serves one discovery document on 127.0.0.1 until its standard input closes;
// prints its URL first. The benchmark compares clients against it.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/support/test_server.h"

int main(int argc, char** argv) {
  std::string document = "{}";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--document") {
      std::ifstream f(argv[i + 1], std::ios::binary);
      if (!f) {
        std::cerr << "cannot read " << argv[i + 1] << "\n";
        return 1;
      }
      std::stringstream ss;
      ss << f.rdbuf();
      document = ss.str();
    }
  }
  aq::testing::TestServer server;
  server.on("GET", "/.well-known/agent-quorvel.json",
            [document](const aq::testing::ReceivedRequest&) {
              return aq::testing::Reply::json(200, document);
            });
  std::cout << server.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
