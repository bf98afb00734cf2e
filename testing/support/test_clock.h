// The clock seam of the test build of the program (agent-quorvel-test): the
// shipped program never reads it.
#pragma once

#include <memory>
#include <string_view>

#include "client/base/clock.h"

namespace aq::testing {

// "EPOCH:SCALE" (Unix seconds, a factor) makes `supervisor run` and the
// bridges it starts live on a ScaledClock that runs SCALE times as fast as
// real time from EPOCH on; the supervised children inherit it.
inline constexpr std::string_view kTestClockEnvVar = "AGENT_QUORVEL_SUPERVISOR_TEST_CLOCK";

// The clock such a value asks for; null when it is empty or malformed.
std::unique_ptr<Clock> testClockFromSpec(std::string_view spec);

}  // namespace aq::testing
