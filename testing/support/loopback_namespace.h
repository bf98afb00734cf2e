// Tests that run a peer which must never reach beyond this machine (the real
// Codex, which would otherwise call home) run their whole scenario inside a
// fresh user and network namespace whose only interface is loopback:
//
//   TEST_F(Suite, Name) {
//     AQ_IN_LOOPBACK_NAMESPACE();
//     ... everything here runs inside the namespace ...
//   }
//
// Outside, the macro runs this one test again, in the same test program, under
// `unshare -rn` after `ip link set lo up`, reports that run's verdict as its
// own (a skip inside is a skip outside, with its reason) and returns. Where
// the namespace cannot be made, the test is skipped saying why.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace aq::testing {

// Set in the environment of the test program started inside the namespace.
inline constexpr const char* kLoopbackNamespaceVariable = "AQ_LOOPBACK_NAMESPACE";

// True in the test program that the harness started inside the namespace.
bool insideLoopbackNamespace();

// An executable of that name on PATH or in the system directories
// (/usr/sbin and /sbin hold `ip` but are often missing from PATH); empty when none.
std::string findSystemTool(const std::string& name);

// Why a loopback-only namespace cannot be made here; empty when it can.
std::string loopbackNamespaceUnavailable();

struct NamespaceRun {
  enum class Outcome { Passed, Failed, Skipped };
  Outcome outcome = Outcome::Failed;
  // Failed: the inner run's report; skipped: the reason it gave.
  std::string detail;
};

// Runs test `fullName` ("Suite.Name") of this test program inside a fresh
// loopback-only namespace and reads its verdict from gtest's JSON report.
NamespaceRun rerunInLoopbackNamespace(const std::string& fullName, std::chrono::milliseconds timeout);

// Outside the namespace: rerunInLoopbackNamespace for the current test, with
// its verdict reported as this test's (or a skip when the namespace is
// unavailable). Call only from a test body or fixture.
void runCurrentTestInLoopbackNamespace();

// The names of the network interfaces this process sees (/proc/net/dev).
std::vector<std::string> networkInterfaces();

}  // namespace aq::testing

#define AQ_IN_LOOPBACK_NAMESPACE()                        \
  do {                                                    \
    if (!::aq::testing::insideLoopbackNamespace()) {      \
      ::aq::testing::runCurrentTestInLoopbackNamespace(); \
      return;                                             \
    }                                                     \
  } while (false)
