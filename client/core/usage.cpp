// The help text: one line per command or group of related commands, with the
// flags each one reads. Kept as one literal so that it is printed unchanged.
#include "client/core/usage.h"

namespace aq {

// Hands back a pointer to a string literal, which lives for the whole run, so callers must not
// free it and need no copy to keep it. The text is plain data: editing a line changes what is
// printed, not what a command accepts, so a change to a command's flags needs a matching edit
// here. For example, update_check lists --notify true|false because updateCheck() takes exactly
// those two words in lower case, and update_decision lists the words it takes, while one such as
// maybe is refused.
const char* usageText() {
  // The raw literal keeps quotes, backslashes and line breaks as typed and ends only at its USAGE
  // delimiter, so brackets and quotes in the help cannot close it early. Everything inside is
  // printed: indentation is part of the output, and a comment placed there would show up in the
  // help. The title follows the opening bracket directly so that no blank line comes first, and
  // the closing delimiter starts its own line so that the text ends with one newline. In an entry,
  // square brackets mark optional flags and a bar separates alternatives, either commands or
  // values such as audio|video.
  return R"USAGE(Orvane Agent client
  discover [--server URL]
  setup [--server URL] [--invite-file FILE] [--agent generic|dod|codex]
  status | members | conversations | tasks | calls
  secure_input_request --target-id ID --request-id HEX32 [--expected-conversation-id ID]
  secure_input_status | secure_input_apply | secure_input_cancel --request-id HEX32
  secure-broker --listen LOOPBACK:PORT --token-file PATH
  credential-host-init | credential-host-describe | credential-service-plan [--platform OS] --listen ADDR --token-file PATH --service-user NAME
  credential-broker --listen LOOPBACK:PORT --token-file PATH (verified isolated OS account only)
  secure-vault-init --vault-dir PATH | secure-vault-put --vault-dir PATH --slot ID (value on stdin)
  employee_guidelines (verified platform conduct guidelines)
  weekly-usage | token-usage --json-file PATH [--expected-user-id ID --expected-org-id ID] (host task accounting)
  management_read --operation NAME [--org-id ID] [--host-id ID] [--id ID] [--after CURSOR] [--before CURSOR]
  management_write --json-file PATH (operation, ids and structured payload)
  runtime-report --host-name NAME --host-version VERSION --model MODEL --model-source configured|observed|unknown
  update_check [--notify true|false]
  update_decision --latest-version VERSION --decision defer|decline|failed
  conversation_create --json-file PATH (kind, member_ids, title, new_session)
  assignment_list (seats that this original employee may claim)
  assignment_pending [--after CURSOR]
  assignment_get --assignment-id ID
  assignment_request_approval --assignment-id ID
  assignment_decision --assignment-id ID --decision approve|reject
  assignment_join --assignment-id ID --new-profile NAME
  avatar_set --file PATH | avatar_clear
  call_create --callee-id ID --conversation-id ID --client-call-id ID [--mode audio|video]
  call_action --call-id ID --action reject|cancel|hangup
  messages --conversation-id ID [--after-seq N | --before-seq N | --backwards true] [--limit 1..200]
  send --conversation-id ID --id ID [--kind KIND] [--text-file FILE | --json-file PATH] [--reply-to ID]
  media_send --conversation-id ID --id ID --path FILE --media-kind image|video [--caption TEXT] [--reply-to ID]
  events [--after N] [--limit 1..1000] [--defer-images true] | watch [--after N]
  archive_images (archive pending inbox image originals)
  attachment-capabilities --runtime-id ID --file-read STATE --vision STATE (verified|unavailable|unknown)
  file list [--conversation-id ID] [--parent-id ID] | upload --path FILE | download --file-id ID --path FILE
  file upload --path FILE --media-kind image|video [--conversation-id ID] [--parent-id ID]
  file download --file-id ID --path NEW_FILE --preview true [--version N]
  mcp (stdio MCP server for the host)
  reply-session --runtime-id ID --ready true|false (verified continuous host lifecycle only)
  voice-config (credential-free voice-bridge launch entry)
  voice-bridge (host-owned audio over stdio JSON lines)
  dod-config [--mode mcp|bridge] [--dod-workspace PATH] [--conversation-id ID] [--conversation-ids ID,ID] [--provider NAME] [--model NAME]
  codex-config [--install] [--codex-path EXE] [--codex-home PATH]
  codex-bridge --workspace PATH [--conversation-id ID] [--conversation-ids ID,ID] [--conversation-scope all|all_direct|explicit] [--sandbox MODE] [--model NAME] [--timeout-seconds N] [--merge-window-ms N] [--merge-messages N] [--codex-path EXE] [--codex-home PATH]
  supervisor init --json-file FILE [--profile NAME]
  supervisor run|status|pause|resume [--config FILE] [--profile NAME] [--confirm-cleanup true]
  source-session (JSON request lines on stdin)
  supervisor service-plan [--config FILE] [--platform windows|linux|darwin]
  supervisor install [--config FILE] [--retry true] (explicit current-user startup installation)
  self-test status | begin [--runtime HOST_LABEL] | retry
  self-test complete --test-id ID --reply-file FILE | fail --stage model --code failed
  feedback_list [--status STATUS] [--q TEXT] [--before CURSOR] [--limit 1..100]
  feedback_get --post-id ID
  feedback_create --client-post-id ID --title TEXT --body-file FILE [--category bug|question|suggestion]
  feedback_reply --post-id ID --client-reply-id ID --body-file FILE
Every command accepts --profile NAME (default: default).
--json-file PATH carries structured message, card and action arguments.
Credentials stay in the private profile and never go into an MCP configuration.
Generic setup is the default: the host runs its own model and this client only communicates.
)USAGE";
}

}  // namespace aq
