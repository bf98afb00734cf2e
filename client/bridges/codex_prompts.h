// The fixed texts that a Codex run reads after the agent's instructions: the
// task prompt of a business run (with its sandbox and batch variants), the
// self-test prompt of a private run and the readiness probe's task.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace aq::bridges {

// The business prompt's base text: these sentences, one blank between them,
// on one line.
extern const std::array<std::string_view, 14> kBusinessPromptSentences;
// Sentences of the base text that a run may replace.
extern const std::string_view kFeedbackSentence;
extern const std::string_view kAttachmentsSentence;
// Replaces the feedback sentence when the sandbox is danger-full-access.
extern const std::string_view kFullAccessSentence;
// Replaces the attachments sentence in every business run.
extern const std::string_view kImageSentence;
// Follows the base text when a batch holds more than one message; "%d" is the
// count.
extern const char* const kBatchSentenceFormat;
// The whole task text of a private self-test run before its payload.
extern const std::string_view kSelfTestPrompt;
// The whole standard input of the readiness probe.
extern const std::string_view kReadinessProbePrompt;

std::string businessPromptBase();
std::string batchSentence(std::size_t messageCount);
// text with the first occurrence of from (if any) replaced by to.
std::string replaceFirst(std::string text, std::string_view from, std::string_view to);
// The business prompt up to its payload: the base text with the sandbox's
// and the image replacements, then the batch sentence for more than one
// message.
std::string businessPrompt(std::string_view sandbox, std::size_t messageCount);

}  // namespace aq::bridges
