/*
 * Turns the arguments of a message listing into a window, renders that window as the service's
 * query, and merges the service's page with messages held in the local inbox. parseMessageWindow
 * sends cursors and the limit through messageInteger and settles which cursor forms may go
 * together. The same window must then serve both the request and mergeArchivedMessageWindow, which
 * applies its bounds again to both sides and cuts the union to the limit. The merge works on
 * sequence numbers first and reads stored events only for those that survive the cut.
 */
#include "client/core/message_window.h"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "client/base/encoding.h"
#include "client/base/text.h"
#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/inbox_index.h"
#include "client/core/operations.h"

namespace aq {

const ErrorIdentity kErrCursorsCombined{"after_seq and before_seq cannot be combined"};
const ErrorIdentity kErrMessageCursor{"message cursor must be a nonnegative integer"};
const ErrorIdentity kErrBackwardsBoolean{"backwards must be a boolean"};
const ErrorIdentity kErrBeforeNeedsBackwards{"before_seq requires backwards traversal"};
const ErrorIdentity kErrAfterWithBackwards{"after_seq and backwards cannot be combined"};
const ErrorIdentity kErrMessageLimit{"message limit must be 1..200"};

namespace {

// Above this bound neighbouring integers start to share a double: 2^53 + 1 rounds to 2^53, so a
// larger value could name a different message than the one written.
constexpr double kLargestExactDouble = 9007199254740991.0;  // 2^53 - 1

std::optional<int64_t> readInteger(const json::Value& v) {
  // Strings skip the double path, so the 2^53 - 1 bound does not apply to them.
  if (v.isString()) return parseInt64(v.asString());
  if (!v.isNumber()) return std::nullopt;
  // Numbers built in code are exact integers; numbers read from JSON count
  // as doubles, as every producer of an argument map decodes them.
  if (!v.rawSpan()) {
    // May yield a negative number; messageInteger refuses it afterwards.
    if (auto exact = v.asInt64()) return exact;
  }
  std::optional<double> d = v.asDouble();
  // The range test has to come before the cast, because converting a double outside int64_t is
  // undefined. NaN passes both comparisons but fails the trunc test, as it is unequal to itself.
  // So 3.0 gives 3, while 3.5 and -1 give nothing.
  if (!d || *d < 0 || *d > kLargestExactDouble || std::trunc(*d) != *d) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<bool> readBool(const json::Value& v) {
  if (v.isBool()) return v.asBool();
  if (!v.isString()) return std::nullopt;
  const std::string& s = v.asString();
  // Only these exact spellings count: "yes", "tRUE" and the number 1 all end as nullopt.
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
  // hasBefore is tested first because a parsed window with before_seq also has backwards set; the
  // other order would drop the cursor from the query.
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
  // Also drops page items without a usable seq, which the merge reads with a fallback of 0.
  if (seq <= 0) return false;
  // Both cursors are exclusive: before 10 admits 9 but not 10, and after 4 starts at 5.
  if (hasBefore) return seq < before;
  return backwards || seq > after;
}

Result<int64_t> messageInteger(const json::Value& value) {
  std::optional<int64_t> n = readInteger(value);
  if (!n || *n < 0) return Error::fixed(kErrMessageCursor);
  return *n;
}

Result<messageWindow> parseMessageWindow(const json::Value& args) {
  // Arguments that are not an object, such as null, act like an empty object and give the
  // defaults.
  auto arg = [&](const char* key) { return args.isObject() ? args.find(key) : nullptr; };
  messageWindow w;
  const json::Value* after = arg("after_seq");
  const json::Value* before = arg("before_seq");
  // Presence counts, not value: a key holding null is still present and is refused as a bad
  // cursor.
  w.hasBefore = before != nullptr;
  // Checked before either value is parsed, so a malformed after_seq next to a before_seq reports
  // the combination.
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
  // Must follow the checks above: set earlier, it would be overwritten by an explicit false. The
  // merge relies on it to cut from the newest end.
  if (w.hasBefore) w.backwards = true;
  if (const json::Value* limit = arg("limit")) {
    auto n = messageInteger(*limit);
    // Every failure here, even a value that is no integer, is reported as the limit error rather
    // than the cursor error.
    if (!n.ok() || *n < 1 || *n > 200) return Error::fixed(kErrMessageLimit);
    w.limit = static_cast<int>(*n);
  }
  return w;
}

Result<json::Value> mergeArchivedMessageWindow(const std::string& profileDir,
                                               const std::string& conversationID,
                                               const messageWindow& window, json::Value page) {
  if (!page.isObject()) return page;
  AQ_ASSIGN(InboxView view, loadInboxView(profileDir));

  // The inbox's side of the window comes from the index: the sequence numbers
  // in range and the event that carries each. Only the events of the page
  // that is printed are read.
  std::map<int64_t, int64_t> local;  // seq -> event ID
  AQ_ASSIGN(auto stored, conversationMessages(view, profileDir, conversationID));
  for (const auto& [seq, id] : stored) {
    if (window.includes(seq)) local.emplace(seq, id);
  }
  // A part built again is kept for the next window (only a cache: a failed
  // write costs that window the same reads).
  (void)saveInboxView(profileDir, view);
  std::map<int64_t, json::Value> remote;  // the service's, where the inbox has none
  if (json::Value* items = page.find("items"); items != nullptr && items->isArray()) {
    for (json::Value& m : items->items()) {
      if (!m.isObject()) continue;
      int64_t seq = intArg(m, "seq", 0);
      // Skipping sequence numbers the inbox has is what makes the local copy win, and it keeps the
      // two maps disjoint.
      if (!window.includes(seq) || local.count(seq) != 0) continue;
      // An item without a conversation_id is dropped too, since isString is false for a missing
      // member.
      if (!isString(m, "conversation_id", conversationID) || isTrue(m, "local_only") ||
          isString(m, "kind", "secret")) {
        continue;
      }
      // The moved-from item stays behind in the page, which is harmless because the whole array is
      // replaced below. If the page repeats a seq, its last item wins.
      remote[seq] = std::move(m);
    }
  }

  std::vector<int64_t> seqs;  // both sides, ascending
  seqs.reserve(local.size() + remote.size());
  auto l = local.begin();
  auto r = remote.begin();
  // Merges two sorted, disjoint key sets, so the result ascends without duplicates: local 6, 7 and
  // remote 5 give 5, 6, 7.
  while (l != local.end() || r != remote.end()) {
    if (r == remote.end() || (l != local.end() && l->first < r->first)) {
      seqs.push_back((l++)->first);
    } else {
      seqs.push_back((r++)->first);
    }
  }
  const std::size_t limit = static_cast<std::size_t>(window.limit);
  bool more = seqs.size() > limit || isTrue(page, "has_more");
  auto first = seqs.begin();
  auto last = seqs.end();
  // With 5, 6, 7 and limit 2, a backwards window keeps 6, 7 and a forward one 5, 6, so the
  // messages left out lie on the side where paging continues.
  if (seqs.size() > limit) {
    if (window.backwards) {
      first = last - static_cast<std::ptrdiff_t>(limit);
    } else {
      last = first + static_cast<std::ptrdiff_t>(limit);
    }
  }

  std::vector<json::Value> picked;
  picked.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) {
    auto own = local.find(*it);
    if (own == local.end()) {
      picked.push_back(std::move(remote[*it]));
      continue;
    }
    // An event that cannot be read fails the whole merge instead of leaving a gap in the page.
    AQ_ASSIGN(Event e, readStoredEvent(profileDir, own->second));
    picked.push_back(std::move(withInboxImage(profileDir, std::move(e)).Data));
  }

  replaceMember(page, "items", json::Value::array(std::move(picked)));
  replaceMember(page, "has_more", more);
  return page;
}

}  // namespace aq
