#include "client/platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>

namespace aq::platform {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, InterruptCancelsTheToken) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto token = interruptToken();
    EXPECT_EQ(token, interruptToken());
    EXPECT_FALSE(token->cancelled());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(token->waitFor(30s));
    // The process lives on: the signal was caught, not acted on.
    restoreDefaultSignals();
    EXPECT_NE(interruptToken(), token);
    restoreDefaultSignals();
  }
}

}  // namespace
}  // namespace aq::platform
