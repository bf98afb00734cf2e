// agent-quorvel-test: the program as it ships, with the clock seam that
// end-to-end tests of long policies need (see test_clock.h).
#include <memory>
#include <string>

#include "client/app/cli.h"
#include "client/platform/env.h"
#include "testing/support/test_clock.h"

int main(int argc, char** argv) {
  std::unique_ptr<aq::Clock> clock =
      aq::testing::testClockFromSpec(aq::platform::getEnvOr(std::string(aq::testing::kTestClockEnvVar)));
  return aq::programMain(argc, argv, clock.get());
}
