/*
 * Pins the fixed prompt texts by length and by a few telling fragments, then checks how the
 * functions assemble them. Texts come first, then the batch sentence, the replacements chosen by
 * sandbox, and the plain string replacement underneath. Expected sizes are worked out from the
 * texts themselves, so an edit to a text means updating its number here as well.
 */
#include "client/bridges/codex_prompts.h"

#include <gtest/gtest.h>

#include <cstring>

namespace aq::bridges {
namespace {

TEST(CodexPromptsTest, EveryTextHasItsExactLength) {
  // With the 13 blanks between them these 14 lengths, 1357 in sum, give the 1370 expected of the
  // base text below.
  const std::size_t sentenceLengths[] = {62, 74, 70, 87, 125, 106, 69, 166, 189, 81, 59, 159, 73, 37};
  // Must stop the test on a mismatch, since the loop indexes both tables with one counter.
  ASSERT_EQ(kBusinessPromptSentences.size(), std::size(sentenceLengths));
  for (std::size_t i = 0; i < kBusinessPromptSentences.size(); ++i) {
    EXPECT_EQ(kBusinessPromptSentences[i].size(), sentenceLengths[i]) << "sentence " << i + 1;
    EXPECT_EQ(kBusinessPromptSentences[i].find('\n'), std::string_view::npos) << "sentence " << i + 1;
  }
  EXPECT_EQ(kBusinessPromptSentences[11], kFeedbackSentence);
  EXPECT_EQ(kBusinessPromptSentences[12], kAttachmentsSentence);
  EXPECT_EQ(kAttachmentsSentence, "Attachments are metadata only unless the user explicitly requests access.");

  const struct {
    const char* name;
    std::size_t length;
    std::size_t expected;
  } texts[] = {
      {"base", businessPromptBase().size(), 1370},
      {"batch format", std::strlen(kBatchSentenceFormat), 194},
      {"full access", kFullAccessSentence.size(), 601},
      {"image", kImageSentence.size(), 302},
      {"self-test", kSelfTestPrompt.size(), 428},
      {"probe", kReadinessProbePrompt.size(), 197},
  };
  for (const auto& t : texts) EXPECT_EQ(t.length, t.expected) << t.name;

  // The sentence is appended straight to the base text, so it brings its own separating blank.
  EXPECT_EQ(std::string_view(kBatchSentenceFormat).substr(0, 1), " ");
  EXPECT_NE(std::string_view(kBatchSentenceFormat).find("%d"), std::string_view::npos);
  EXPECT_EQ(kSelfTestPrompt.substr(kSelfTestPrompt.size() - 3), ".\n\n");
  EXPECT_NE(kReadinessProbePrompt.find("\"READY\""), std::string_view::npos);
}

TEST(CodexPromptsTest, BatchSentenceOnlyForSeveralMessages) {
  // The format's 194 characters lose the two of "%d" and gain one digit.
  EXPECT_EQ(batchSentence(3).size(), 193u);  // "%d" became one digit
  EXPECT_NE(batchSentence(3).find(" 3 accumulated messages"), std::string::npos);
  EXPECT_EQ(batchSentence(12).size(), 194u);

  const std::string one = businessPrompt("read-only", 1);
  const std::string three = businessPrompt("read-only", 3);
  EXPECT_EQ(three, one + batchSentence(3));
  EXPECT_EQ(one.find("accumulated"), std::string::npos);
}

TEST(CodexPromptsTest, ReplacementsBySandbox) {
  const std::string base = businessPromptBase();
  const struct {
    const char* sandbox;
    bool fullAccess;
  } cases[] = {{"read-only", false}, {"workspace-write", false}, {"danger-full-access", true}};
  for (const auto& c : cases) {
    const std::string p = businessPrompt(c.sandbox, 1);
    EXPECT_EQ(p.find(kAttachmentsSentence), std::string::npos) << c.sandbox;
    EXPECT_NE(p.find(kImageSentence), std::string::npos) << c.sandbox;
    EXPECT_EQ(p.find(kFeedbackSentence) == std::string::npos, c.fullAccess) << c.sandbox;
    EXPECT_EQ(p.find(kFullAccessSentence) != std::string::npos, c.fullAccess) << c.sandbox;
    // Without full access this is 1370 - 73 + 302 = 1599; with it, 601 - 159 = 442 more, so 2041.
    const std::size_t expected = base.size() - kAttachmentsSentence.size() + kImageSentence.size() +
                                 (c.fullAccess ? kFullAccessSentence.size() - kFeedbackSentence.size() : 0);
    EXPECT_EQ(p.size(), expected) << c.sandbox;
    EXPECT_EQ(p.find('\n'), std::string::npos) << c.sandbox;
  }
}

TEST(CodexPromptsTest, ReplaceFirstTouchesOnlyTheFirstOccurrence) {
  EXPECT_EQ(replaceFirst("a. b. a.", "a.", "c."), "c. b. a.");
  EXPECT_EQ(replaceFirst("abc", "x", "y"), "abc");
  // An empty search text is found at position 0 by std::string, so it needs its own case to leave
  // the text unchanged.
  EXPECT_EQ(replaceFirst("abc", "", "y"), "abc");
}

}  // namespace
}  // namespace aq::bridges
