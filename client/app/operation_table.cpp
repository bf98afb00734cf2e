// The operation table as every caller of perform() sees it: core's own
// operations and, listed here, those whose work lives on the floors above.
#include <vector>

#include "client/app/cli.h"
#include "client/bridges/runtime_metadata.h"
#include "client/bridges/self_test_protocol.h"
#include "client/bridges/voice_runtime.h"
#include "client/core/operations.h"
#include "client/credentials/secure_input.h"
#include "client/platform/paths.h"

namespace aq {

namespace {

// The voice bridge's launch entry for the profile this table serves.
Result<json::Value> voiceConfigOperation(const OperationCall& c) {
  return bridges::voiceConfig(platform::baseName(c.profileDir), c.profileDir);
}

Result<json::Value> selfTest(const OperationCall& c) {
  return selfTestOperation(c.client, c.profileDir, c.name, c.args);
}

Result<json::Value> runtimeReport(const OperationCall& c) {
  return runtimeReportOperation(c.client, c.args);
}

Result<json::Value> secureInputRequest(const OperationCall& c) {
  return credentials::secureInputRequestOperation(c.client, c.profileDir, c.args);
}

Result<json::Value> secureInputApply(const OperationCall& c) {
  return credentials::secureInputApplyOperation(c.client, c.profileDir, c.args);
}

constexpr Operation kUpperOperations[] = {
    {"voice_config", voiceConfigOperation},
    {"self_test_status", selfTest},
    {"self_test_begin", selfTest},
    {"self_test_complete", selfTest},
    {"self_test_retry", selfTest},
    {"runtime-report", runtimeReport},
    {"runtime_report", runtimeReport},
    {"secure_input_request", secureInputRequest},
    {"secure_input_apply", secureInputApply},
};

}  // namespace

std::span<const Operation> operationTable() {
  static const std::vector<Operation> table = [] {
    std::vector<Operation> all(coreOperations().begin(), coreOperations().end());
    all.insert(all.end(), std::begin(kUpperOperations), std::end(kUpperOperations));
    return all;
  }();
  return table;
}

}  // namespace aq
