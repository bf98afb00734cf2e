// The onboarding self-test: the checkpoint record of the one current test of
// a profile ("self-test.json"), and the operations that move it through the
// service protocol. The model runs on a challenge at most once; a reply once
// saved is only confirmed again, never generated again.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/core/args.h"

namespace aq {

extern const ErrorIdentity kErrSelfTestIdentity;      // "self-test state is invalid or belongs to another identity; ..."
extern const ErrorIdentity kErrSelfTestCheckpoint;    // "invalid self-test checkpoint; state retained"
extern const ErrorIdentity kErrSelfTestRuntimeLabel;  // "self-test runtime must be a label matching ..."
extern const ErrorIdentity kErrSelfTestNotBegun;      // "self-test has not begun"
extern const ErrorIdentity kErrSelfTestIDMismatch;
extern const ErrorIdentity kErrSelfTestPassedOther;
extern const ErrorIdentity kErrSelfTestReplyDiffers;
extern const ErrorIdentity kErrSelfTestStageCode;
extern const ErrorIdentity kErrSelfTestCannotFail;
extern const ErrorIdentity kErrSelfTestBridgeRunning;  // "stop the running bridge before self-test retry"
extern const ErrorIdentity kErrSelfTestInvalidRuntime;  // "invalid self-test runtime"
extern const ErrorIdentity kErrSelfTestTestIDRequired;  // "a valid current test_id is required"
extern const ErrorIdentity kErrSelfTestRetryAuthorization;

inline constexpr const char* kSelfTestFile = "self-test.json";
inline constexpr const char* kSelfTestPreviousFile = "self-test-previous.json";
inline constexpr std::size_t kSelfTestReplyMax = 65536;
inline constexpr std::size_t kSelfTestPromptMax = 16384;
inline constexpr int kSelfTestReceiveRounds = 32;

struct SelfTestState {
  int64_t Version = 1;
  std::string Server;
  std::string User;
  std::string Device;
  std::string Instance;
  std::string ClientTestID;
  std::string TestID;
  int64_t EventID = 0;
  std::string State;
  std::string Stage;
  std::string Code;
  std::string Runtime;
  std::string Reply;
  std::string CompletedAt;

  json::Value toJSON() const;
};

struct SelfTestRun {
  std::string TestID;
  std::string Prompt;
  std::string State;
  bool RunModel = false;
  std::string Stage;
  std::string Code;
  std::string Runtime;
  bool Required = false;
  std::string CompletedAt;

  json::Value toJSON() const;
};

// The view together with the operation's error (none on success).
struct SelfTestOutcome {
  SelfTestRun view;
  std::optional<Error> error;
};

std::string selfTestPath(const std::string& profileDir);
SelfTestRun selfTestResult(const SelfTestState& s);
Error selfTestError(const SelfTestState& s);
std::string selfTestAPICode(const Error& err, const std::string& fallback);
SelfTestState newSelfTest(const Client& client, const std::string& runtime);
// found = nullopt: no record.
Result<std::optional<SelfTestState>> loadSelfTest(const Client& client, const std::string& profileDir);

SelfTestOutcome beginSelfTest(const Client& client, const std::string& profileDir,
                              const std::string& runtime);
SelfTestOutcome completeSelfTestID(const Client& client, const std::string& profileDir,
                                   const std::string& testID, const std::string& reply);
SelfTestOutcome completeSelfTest(const Client& client, const std::string& profileDir,
                                 const std::string& reply);
SelfTestOutcome completeSelfTestForID(const Client& client, const std::string& profileDir,
                                      const std::string& testID, const std::string& reply);
SelfTestOutcome failSelfTest(const Client& client, const std::string& profileDir,
                             const std::string& stage, const std::string& code);
SelfTestOutcome statusSelfTest(const Client& client, const std::string& profileDir);
SelfTestOutcome retrySelfTest(const Client& client, const std::string& profileDir,
                              const std::string& runtime);

// A host whose model run could not be prepared hands the challenge back: when
// the record still shows this test running, it goes back to pending at
// receive with "preflight_unavailable", so the next begin hands out the same
// prompt again. Anything else is left as it is.
Status returnSelfTestChallenge(const Client& client, const std::string& profileDir,
                               const std::string& testID);

// `self-test begin|status|complete|fail|retry`.
Status runSelfTestCommand(const Client& client, const std::string& profileDir,
                          const ParsedArgs& args, std::ostream& out);

// The operations self_test_begin, _status, _complete and _retry.
Result<json::Value> selfTestOperation(const Client& client, const std::string& profileDir,
                                      const std::string& name, const json::Value& args);

}  // namespace aq
