#include <iostream>
#include <string>
#include <vector>

#include "client/app/cli.h"
#include "client/platform/command_line.h"
#include "client/platform/console.h"
#include "client/platform/signals.h"

int main(int argc, char** argv) {
  aq::platform::ignoreBrokenPipes();
  aq::platform::useBinaryStandardStreams();
  std::vector<std::string> words = aq::platform::commandLineWords(argc, argv);
  aq::Status st = aq::run(words, std::cin, std::cout);
  if (!st.ok()) {
    std::cerr << st.error().message() << '\n';
    return 1;
  }
  return 0;
}
