#include "testing/support/serve_until_stopped.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "client/platform/signals.h"

namespace aq::testing {

void waitUntilInputEndsOrInterrupt() {
  auto stop = platform::interruptToken();
  // The reader ends the wait when standard input closes; it is left blocked
  // in its read when an interrupt ends the wait first.
  std::thread([stop] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    stop->cancel();
  }).detach();
  while (!stop->waitFor(std::chrono::hours(1))) {
  }
}

}  // namespace aq::testing
