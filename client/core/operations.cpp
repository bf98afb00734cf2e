#include "client/core/operations.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "client/core/cli.h"

namespace aq {

const ErrorIdentity kErrUnknownOperation{"unknown operation"};

namespace {

// Every name the table answers to, operations whose work this build does not
// carry yet included, so that they answer "not available" rather than
// "unknown operation".
constexpr std::array<std::string_view, 53> kOperationNames = {
    "activity", "archive_images", "assignment_decision", "assignment_get", "assignment_join",
    "assignment_list", "assignment_pending", "assignment_request_approval",
    "attachment-capabilities", "avatar_clear", "clear_avatar", "avatar_set", "set_avatar",
    "call_action", "call_create", "calls", "conversation_create", "conversation_members",
    "conversations", "employee_guidelines", "events", "feedback_create", "feedback_get",
    "feedback_list", "feedback_reply", "file_download", "file_send", "file_upload", "files",
    "management_read", "management_write", "media_send", "members", "messages", "presence",
    "processed", "receipts", "runtime-report", "runtime_report", "secure_input_apply",
    "secure_input_cancel", "secure_input_request", "secure_input_status", "self_test_begin",
    "self_test_complete", "self_test_retry", "self_test_status", "send", "status", "task_create",
    "task_update", "tasks", "voice_config",
};

bool knownOperation(std::string_view name) {
  return std::find(kOperationNames.begin(), kOperationNames.end(), name) != kOperationNames.end();
}

}  // namespace

Result<json::Value> perform(const Client&, const std::string&, const std::string& name,
                            const json::Value&) {
  if (!knownOperation(name)) return Error::fixed(kErrUnknownOperation);
  return notAvailable(name);
}

}  // namespace aq
