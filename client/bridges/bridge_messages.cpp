#include "client/bridges/bridge_messages.h"

namespace aq::bridges {

const std::string_view kTimeoutNotice =
    "本次任务执行已超时，部分工具操作可能已经生效。为避免重复执行，本条输入不会自动重跑；请先核对结果，再发送新消息继续。";
const std::string_view kFailedNotice =
    "Codex 本次执行未正常完成，工具操作可能已部分生效。为避免重复执行，未自动重试；请检查本机 Codex 配置或结果后发送新消息。";
const std::string_view kInterruptedNotice =
    "上次处理在执行中中断，工具操作可能已经生效。为避免重复执行，本条输入不会自动重跑；请检查结果后发送新消息继续。";
const std::string_view kQuotaTokenNotice =
    "本周 Token 额度已用完，任务尚未执行。请在额度重置或上调后重新发送任务。";
const std::string_view kQuotaCostNotice =
    "本周费用预算已用完，任务尚未执行。请在预算重置或上调后重新发送任务。";
const std::string_view kQuotaUnpricedNotice =
    "本周有待定价的用量，暂时无法核对剩余预算。请联系管理员补全计价，之后重新发送任务。";
const std::string_view kTruncationMarker = "\n[上下文已截断]";
const std::string_view kReplyLimitNote =
    "\n\n[回复超过单条消息上限，已截断展示。完整结果保存在 Agent 本机私有 codex-bridge 目录的 reply 存档中，请联系部署者取回。]";

const json::FieldTable<CodexBridgeMessage>& CodexBridgeMessage::jsonFields() {
  using M = CodexBridgeMessage;
  static const json::FieldTable<M> t{
      json::field("id", &M::id),
      json::field("conversation_id", &M::conversation_id),
      json::field("sender_id", &M::sender_id),
      json::field("sender_kind", &M::sender_kind, json::Omit::Empty),
      json::field("client_message_id", &M::client_message_id, json::Omit::Empty),
      json::field("sender_name", &M::sender_name),
      json::field("kind", &M::kind),
      json::field("reply_to", &M::reply_to, json::Omit::Empty),
      json::field("body", &M::body),
      json::field("local_original", &M::local_original, json::Omit::Empty),
      json::field("original_unavailable", &M::original_unavailable, json::Omit::Empty),
  };
  return t;
}

bool isQuotaNotice(const CodexBridgeMessage& message) {
  return message.sender_kind == "agent" && message.client_message_id.starts_with(kQuotaNoticeIDPrefix);
}

std::string cutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncationMarker;
  return out;
}

std::string codexBoundedReply(std::string_view text) {
  json::Value object = json::Value::object();
  object.set("text", std::string(text));
  if (json::write(object).size() <= kReplyObjectLimit) return std::string(text);
  std::string out = cutText(text, kBoundedReplyTextLimit);
  out += kReplyLimitNote;
  return out;
}

}  // namespace aq::bridges
