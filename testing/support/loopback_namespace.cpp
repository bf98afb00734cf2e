/*
 * Runs one gtest case again as a child process in a new user and network namespace and turns what
 * the child leaves behind into a verdict. The availability probe and the real run share one inner
 * shell script, so the probe goes through the same steps with `true` in place of the test program.
 * A variable set in the child's environment marks it as being inside, which keeps the macro from
 * starting yet another run. Pass and fail come from the JSON report together with the exit status,
 * and a skip's reason from the child's standard output.
 */
#include "testing/support/loopback_namespace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "client/base/json.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/platform/process_info.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq::testing {

namespace {

// The inner shell: `ip` ($0) brings loopback up, then the test program runs.
constexpr const char* kInnerScript = "\"$0\" link set lo up && exec \"$@\"";

// The text gtest prints between "Skipped" and the "[  SKIPPED ]" line.
std::string skipReason(const std::string& out) {
  const std::string marker = "Skipped\n";
  auto start = out.find(marker);
  if (start == std::string::npos) return "skipped inside the namespace";
  start += marker.size();
  auto end = out.find("[  SKIPPED ]", start);
  // Without a closing line the rest of the output is taken. "Skipped\nno tool\n[  SKIPPED ]" gives
  // "no tool" once the trailing newline is trimmed.
  std::string reason = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

// The one test's record in gtest's JSON report; null when absent.
json::Value testRecord(const json::Value& report) {
  const json::Value* suites = report.find("testsuites");
  if (suites == nullptr || !suites->isArray()) return {};
  for (const json::Value& suite : suites->items()) {
    const json::Value* tests = suite.find("testsuite");
    if (tests == nullptr || !tests->isArray()) continue;
    // The run is filtered to a single test name, so the first record found is the one wanted.
    // Suites with an empty list are passed over.
    for (const json::Value& test : tests->items()) return test;
  }
  return {};
}

}  // namespace

bool insideLoopbackNamespace() { return platform::getEnv(kLoopbackNamespaceVariable).value_or("") == "1"; }

std::string findSystemTool(const std::string& name) {
  std::vector<std::string> dirs;
  std::stringstream path(platform::getEnv("PATH").value_or(""));
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty()) dirs.push_back(dir);
  }
  // These come after the PATH entries, so a tool found on PATH wins.
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(dir);
  for (const std::string& dir : dirs) {
    // With an error code, a directory that cannot be examined counts as not holding the tool
    // instead of throwing.
    std::error_code ec;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

std::string loopbackNamespaceUnavailable() {
  const std::string unshare = findSystemTool("unshare");
  if (unshare.empty()) return "util-linux's unshare is not installed (scripts/install-deps.sh installs it)";
  const std::string ip = findSystemTool("ip");
  if (ip.empty()) return "iproute2's ip is not installed (scripts/install-deps.sh installs it)";
  ProgramOptions opts;
  opts.timeout = std::chrono::seconds(30);
  // `sh -c` takes the first word after the script as $0 and the rest as "$@", so ip must come
  // directly before the program to run.
  ProgramResult r = runProgram(unshare, {"-rn", "sh", "-c", kInnerScript, ip, "true"}, opts);
  if (r.exitCode != 0) {
    std::string why = r.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    if (why.empty()) why = "exit status " + std::to_string(r.exitCode);
    return "unprivileged user and network namespaces are unavailable here (unshare -rn: " + why + ")";
  }
  return {};
}

NamespaceRun rerunInLoopbackNamespace(const std::string& fullName, std::chrono::milliseconds timeout) {
  NamespaceRun run;
  auto self = platform::executablePath();
  if (!self.ok()) {
    run.detail = "cannot find this test program: " + self.error().message();
    return run;
  }
  TempDir scratch;
  const std::string reportPath = scratch.sub("report.json");
  ProgramOptions opts;
  opts.env[kLoopbackNamespaceVariable] = "1";
  opts.timeout = timeout;
  ProgramResult r = runProgram(findSystemTool("unshare"),
                               {"-rn", "sh", "-c", kInnerScript, findSystemTool("ip"), *self,
                                "--gtest_filter=" + fullName, "--gtest_output=json:" + reportPath},
                               opts);
  const std::string output = r.out + r.err;
  auto text = platform::readFile(reportPath);
  json::Value record;
  if (text.ok()) {
    if (auto report = json::parse(*text); report.ok()) record = testRecord(*report);
  }
  // A filter that matches no test ends here, as does a child that dies before writing its report.
  // The outcome keeps its default, Failed.
  if (record.isNull()) {
    run.detail = "the run inside the namespace left no verdict (exit status " + std::to_string(r.exitCode) +
                 (r.signal != 0 ? ", signal " + std::to_string(r.signal) : std::string()) +
                 (r.timedOut ? ", timed out" : "") + "):\n" + output;
    return run;
  }
  const json::Value* failures = record.find("failures");
  const json::Value* result = record.find("result");
  // Checked before the skip, so a run whose record says SKIPPED but which exited with an error
  // still counts as failed.
  if (r.exitCode != 0 || (failures != nullptr && failures->isArray() && !failures->items().empty())) {
    run.detail = output;
    return run;
  }
  if (result != nullptr && result->isString() && result->asString() == "SKIPPED") {
    run.outcome = NamespaceRun::Outcome::Skipped;
    run.detail = skipReason(r.out);
    return run;
  }
  run.outcome = NamespaceRun::Outcome::Passed;
  return run;
}

// GTEST_SKIP returns from this function only, so the test body that called it has to return by
// itself, as the macro does.
void runCurrentTestInLoopbackNamespace() {
  const std::string unavailable = loopbackNamespaceUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  // This is null when no test is running, hence the need to call from a test body or fixture.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string fullName = std::string(info->test_suite_name()) + "." + info->name();
  // The scenario inside starts real programs; its own waits are bounded well below this.
  NamespaceRun run = rerunInLoopbackNamespace(fullName, std::chrono::minutes(4));
  switch (run.outcome) {
    case NamespaceRun::Outcome::Passed:
      return;
    case NamespaceRun::Outcome::Skipped:
      GTEST_SKIP() << run.detail;
    case NamespaceRun::Outcome::Failed:
      ADD_FAILURE() << "inside the loopback-only namespace:\n" << run.detail;
      return;
  }
}

std::vector<std::string> networkInterfaces() {
  std::vector<std::string> names;
  auto text = platform::readFile("/proc/net/dev");
  // An unreadable file gives an empty list, the same as no interfaces at all.
  if (!text.ok()) return names;
  std::stringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    std::string name = line.substr(0, colon);
    // The kernel pads names on the left, so "    lo: 0 0" is cut to "    lo" at the colon and then
    // to "lo".
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  return names;
}

}  // namespace aq::testing
