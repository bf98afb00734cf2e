#include "client/bridges/bridge_messages.h"

#include <gtest/gtest.h>

#include "client/base/json.h"

namespace aq::bridges {
namespace {

TEST(BridgeNoticesTest, FixedLengths) {
  EXPECT_EQ(kTimeoutNotice.size(), 174u);
  EXPECT_EQ(kFailedNotice.size(), 172u);
  EXPECT_EQ(kInterruptedNotice.size(), 165u);
  EXPECT_EQ(kQuotaTokenNotice.size(), 103u);
  EXPECT_EQ(kQuotaCostNotice.size(), 102u);
  EXPECT_EQ(kQuotaUnpricedNotice.size(), 123u);
  EXPECT_EQ(kTruncationMarker.size(), 21u);
  EXPECT_EQ(kReplyLimitNote.size(), 164u);
  EXPECT_TRUE(kTruncationMarker.starts_with("\n["));
  EXPECT_TRUE(kReplyLimitNote.starts_with("\n\n["));
}

TEST(CutTextTest, NeverSplitsACharacter) {
  EXPECT_EQ(cutText("abc", 3), "abc");
  EXPECT_EQ(cutText("abcd", 3), "abc" + std::string(kTruncationMarker));
  // Byte 3 begins a three-byte character: only the bytes before it stay.
  EXPECT_EQ(cutText("abc\xE4\xB8\xAD", 3), "abc" + std::string(kTruncationMarker));
  // A cut inside the character steps back to its start.
  EXPECT_EQ(cutText("ab\xE4\xB8\xAD" "d", 4), "ab" + std::string(kTruncationMarker));
  EXPECT_EQ(cutText("\xE4\xB8\xAD", 2), std::string(kTruncationMarker));
  const std::string exact(kHistoryTextLimit, 'h');
  EXPECT_EQ(cutText(exact, kHistoryTextLimit), exact);
}

TEST(CodexBoundedReplyTest, SixtyThousandBytesOfJSONAtMost) {
  // {"text":"..."} adds 11 bytes around the text.
  const std::string fits(60000 - 11, 'r');
  EXPECT_EQ(codexBoundedReply(fits), fits);
  const std::string over = fits + "r";
  EXPECT_EQ(codexBoundedReply(over),
            std::string(8000, 'r') + std::string(kTruncationMarker) + std::string(kReplyLimitNote));
  // Escaping counts: each < is six bytes once encoded.
  const std::string escaped(10001, '<');
  EXPECT_EQ(codexBoundedReply(escaped),
            std::string(8000, '<') + std::string(kTruncationMarker) + std::string(kReplyLimitNote));
  EXPECT_EQ(codexBoundedReply(std::string(9998, '<')), std::string(9998, '<'));
}

TEST(CodexBridgeMessageTest, DecodesEventDataAndTellsQuotaNotices) {
  const std::string data =
      R"({"id":"m1","conversation_id":"c1","sender_id":"u1","sender_kind":"agent",)"
      R"("client_message_id":"quota-notice:m0","sender_name":"Bot","kind":"markdown",)"
      R"("body":{"text" : "hi",  "n":1.50},"unknown":true})";
  CodexBridgeMessage m;
  ASSERT_TRUE(json::decode(data, m, json::kLenient).ok());
  EXPECT_EQ(m.body.text, R"({"text" : "hi",  "n":1.50})") << "the body is kept byte for byte";
  EXPECT_TRUE(isQuotaNotice(m));
  m.sender_kind = "human";
  EXPECT_FALSE(isQuotaNotice(m));
  m.sender_kind = "agent";
  m.client_message_id = "codex-reply:m0";
  EXPECT_FALSE(isQuotaNotice(m));

  CodexBridgeMessage plain;
  plain.id = "m2";
  plain.body.text = "null";
  EXPECT_EQ(json::write(json::toJSON(plain)),
            R"({"id":"m2","conversation_id":"","sender_id":"","sender_name":"","kind":"","body":null})");
}

}  // namespace
}  // namespace aq::bridges
