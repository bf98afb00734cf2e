#include "client/core/message_window.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "client/base/encoding.h"
#include "client/base/text.h"
#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/operations.h"

namespace aq {

const ErrorIdentity kErrCursorsCombined{"after_seq and before_seq cannot be combined"};
const ErrorIdentity kErrMessageCursor{"message cursor must be a nonnegative integer"};
const ErrorIdentity kErrBackwardsBoolean{"backwards must be a boolean"};
const ErrorIdentity kErrBeforeNeedsBackwards{"before_seq requires backwards traversal"};
const ErrorIdentity kErrAfterWithBackwards{"after_seq and backwards cannot be combined"};
const ErrorIdentity kErrMessageLimit{"message limit must be 1..200"};

namespace {

constexpr double kLargestExactDouble = 9007199254740991.0;  // 2^53 - 1

std::optional<int64_t> readInteger(const json::Value& v) {
  if (v.isString()) return parseInt64(v.asString());
  if (!v.isNumber()) return std::nullopt;
  // Numbers built in code are exact integers; numbers read from JSON count
  // as doubles, as every producer of an argument map decodes them.
  if (!v.rawSpan()) {
    if (auto exact = v.asInt64()) return exact;
  }
  std::optional<double> d = v.asDouble();
  if (!d || *d < 0 || *d > kLargestExactDouble || std::trunc(*d) != *d) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<bool> readBool(const json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (!v.isString()) return std::nullopt;
  const std::string& s = v.asString();
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

bool isString(const json::Value& obj, const char* key, const std::string& want) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isString() && v->asString() == want;
}

bool isTrue(const json::Value& obj, const char* key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

// Keeps the member's place when the page keeps its key order.
void replaceMember(json::Value& obj, const char* key, json::Value value) {
  if (json::Value* v = obj.find(key)) {
    *v = std::move(value);
  } else {
    obj.set(key, std::move(value));
  }
}

}  // namespace

std::string messageWindow::query() const {
  std::string out;
  if (hasBefore) {
    out = "before_seq=" + std::to_string(before);
  } else if (backwards) {
    out = "backwards=true";
  } else {
    out = "after_seq=" + std::to_string(after);
  }
  return out + "&limit=" + std::to_string(limit);
}

bool messageWindow::includes(int64_t seq) const {
  if (seq <= 0) return false;
  if (hasBefore) return seq < before;
  return backwards || seq > after;
}

Result<int64_t> messageInteger(const json::Value& value) {
  std::optional<int64_t> n = readInteger(value);
  if (!n || *n < 0) return Error::fixed(kErrMessageCursor);
  return *n;
}

Result<messageWindow> parseMessageWindow(const json::Value& args) {
  auto arg = [&](const char* key) { return args.isObject() ? args.find(key) : nullptr; };
  messageWindow w;
  const json::Value* after = arg("after_seq");
  const json::Value* before = arg("before_seq");
  w.hasBefore = before != nullptr;
  if (after != nullptr && before != nullptr) return Error::fixed(kErrCursorsCombined);
  if (after != nullptr) {
    AQ_ASSIGN(w.after, messageInteger(*after));
  }
  if (before != nullptr) {
    AQ_ASSIGN(w.before, messageInteger(*before));
  }
  if (const json::Value* backwards = arg("backwards")) {
    std::optional<bool> b = readBool(*backwards);
    if (!b) return Error::fixed(kErrBackwardsBoolean);
    w.backwards = *b;
    if (w.hasBefore && !w.backwards) return Error::fixed(kErrBeforeNeedsBackwards);
  }
  if (after != nullptr && w.backwards) return Error::fixed(kErrAfterWithBackwards);
  if (w.hasBefore) w.backwards = true;
  if (const json::Value* limit = arg("limit")) {
    auto n = messageInteger(*limit);
    if (!n.ok() || *n < 1 || *n > 200) return Error::fixed(kErrMessageLimit);
    w.limit = static_cast<int>(*n);
  }
  return w;
}

Result<json::Value> mergeArchivedMessageWindow(const std::string& profileDir,
                                               const std::string& conversationID,
                                               const messageWindow& window,
                                               const json::Value& page) {
  if (!page.isObject()) return page;
  AQ_ASSIGN(std::vector<Event> events, readInbox(profileDir));

  std::map<int64_t, json::Value> local;
  for (const Event& e : events) {
    if (e.Type != "message.created" || e.ConversationID != conversationID) continue;
    Event annotated = withInboxImage(profileDir, e);
    const json::Value& m = annotated.Data;
    if (!m.isObject() || isString(m, "kind", "secret")) continue;
    int64_t seq = intArg(m, "seq", 0);
    if (window.includes(seq) && isString(m, "conversation_id", conversationID)) {
      local[seq] = m;  // a later event for the same seq replaces an earlier one
    }
  }
  std::map<int64_t, json::Value> chosen = local;
  if (const json::Value* items = page.find("items"); items != nullptr && items->isArray()) {
    for (const json::Value& m : items->items()) {
      if (!m.isObject()) continue;
      int64_t seq = intArg(m, "seq", 0);
      if (!window.includes(seq) || local.count(seq) != 0) continue;
      if (!isString(m, "conversation_id", conversationID) || isTrue(m, "local_only") ||
          isString(m, "kind", "secret")) {
        continue;
      }
      chosen[seq] = m;
    }
  }

  const std::size_t limit = static_cast<std::size_t>(window.limit);
  bool more = chosen.size() > limit || isTrue(page, "has_more");
  std::vector<json::Value> picked;
  for (auto& [seq, m] : chosen) picked.push_back(std::move(m));
  if (picked.size() > limit && window.backwards) {
    picked.erase(picked.begin(), picked.end() - static_cast<std::ptrdiff_t>(limit));
  }
  if (picked.size() > limit) picked.resize(limit);

  json::Value out = page;
  replaceMember(out, "items", json::Value::array(std::move(picked)));
  replaceMember(out, "has_more", more);
  return out;
}

}  // namespace aq
