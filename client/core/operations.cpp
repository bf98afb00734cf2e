/*
 * Turns a named operation and its JSON argument map into a call on the service and hands back the
 * JSON answer. perform() looks the name up in operationTable(), bundles references to its own
 * parameters into an OperationCall and runs the handler. A typical handler reads its arguments
 * through required(), stringArg(), intArg() or feedbackText(), escapes identifiers into a path,
 * builds a body and ends in request(); some hand the work to helpers from other headers instead.
 * The argument checks made here precede the request, so a refused call sends nothing, and a
 * failing step returns early through AQ_TRY or AQ_ASSIGN. Handlers share no mutable state, only
 * the constant table and the error identities.
 */
#include "client/core/operations.h"

#include "client/core/assignment_join.h"
#include "client/core/guidelines.h"
#include "client/core/identity.h"
#include "client/core/management.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <map>
#include <utility>

#include "client/base/clock.h"
#include "client/base/encoding.h"
#include "client/base/text.h"
#include "client/base/time.h"
#include "client/core/file_transfer.h"
#include "client/core/fixed_errors.h"
#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/media.h"
#include "client/core/message_window.h"

namespace aq {

// Callers tell these refusals apart with Error::is(), not by their text. The extern declarations
// in the header matter: a namespace-scope const has internal linkage without them, and other files
// could not link to it.
const ErrorIdentity kErrUnknownOperation{"unknown operation"};
const ErrorIdentity kErrInvalidActivity{"invalid activity"};
const ErrorIdentity kErrInvalidAttachmentCapabilities{"invalid attachment capabilities"};
const ErrorIdentity kErrClearAvatarArguments{
    "clear_avatar accepts no arguments and only changes the current employee"};
const ErrorIdentity kErrCallMode{"mode must be audio or video"};
// The text repeats the bounds tested in feedbackList(), so the two have to change together; the
// same goes for kErrEventsLimit and events().
const ErrorIdentity kErrFeedbackLimit{"feedback limit must be 1..100"};
const ErrorIdentity kErrFeedbackCategory{"feedback category must be bug, question or suggestion"};
const ErrorIdentity kErrFeedbackCredential{
    "feedback contains a private profile credential; remove credentials before submitting"};
const ErrorIdentity kErrAssignmentDecision{"decision must be approve or reject"};
const ErrorIdentity kErrEventsLimit{"limit must be 1..1000"};

namespace {

// Gives nullptr for a null map and for a missing key. A key that is present with the value null
// gives a non-null pointer to a JSON null, a difference that events(), callCreate() and
// feedbackList() have to handle.
const json::Value* argument(const json::Value& args, std::string_view key) {
  return args.isObject() ? args.find(key) : nullptr;
}

int64_t truncateDouble(std::optional<double> d) {
  // The marker for an unusable number lies below the lower bound of 1 that the limits and seq are
  // checked against, so those checks refuse it without a test of their own.
  constexpr int64_t kInvalid = std::numeric_limits<int64_t>::min();
  // Overflowing text has no double at all, which counts as not finite.
  if (!d || !std::isfinite(*d)) return kInvalid;
  // Truncation goes toward zero: 2.9 gives 2 and -0.5 gives 0. The lower bound itself passes the
  // range test, because -2^63 is a valid int64, though its result equals kInvalid.
  double t = std::trunc(*d);
  // 2^63 is exact as a double; everything from it on is out of range.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return kInvalid;
  // Converting a double outside the int64 range is undefined behaviour, so the range test has to
  // stay ahead of this cast.
  return static_cast<int64_t>(t);
}

// One code point of s at i with its length; broken UTF-8 gives U+FFFD over
// one byte, so that the next step starts at the following byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  // U+FFFD is not white space to isSpace(), so a text of broken bytes is not blank.
  constexpr std::pair<char32_t, std::size_t> kBroken{0xFFFD, 1};
  // Plain char may be signed; without the cast a byte such as 0xE4 could be negative and miss the
  // comparisons below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Tests the bounds before it reads, so a sequence cut off at the end of s counts as broken and
  // is not read past the end.
  auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(i + 1)) return kBroken;
    // For C2 A0 this gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    return {static_cast<char32_t>(((b & 0x1F) << 6) | (byte(i + 1) & 0x3F)), 2};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return kBroken;
    unsigned char b1 = byte(i + 1);
    // After E0 a second byte below A0 would be an overlong form of something under U+0800; after
    // ED one above 9F would encode a surrogate, U+D800 to U+DFFF.
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F)) return kBroken;
    // For E4 B8 AD this gives 0x4000 | 0x0E00 | 0x2D = 0x4E2D.
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (byte(i + 2) & 0x3F)),
            3};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return kBroken;
    unsigned char b1 = byte(i + 1);
    // After F0 a second byte below 90 would be overlong, encoding something under U+10000; after
    // F4 one above 8F would go past U+10FFFF.
    if ((b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) return kBroken;
    return {static_cast<char32_t>(((b & 0x07) << 18) | ((b1 & 0x3F) << 12) |
                                  ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F)),
            4};
  }
  // Reached by a continuation byte without a lead (80 to BF), by C0 and C1, and by F5 to FF.
  return kBroken;
}

// Unicode White_Space.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An empty string counts as blank, which is how feedbackText() refuses it without a separate test.
bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decodeRune(s, i);
    if (!isSpace(c)) return false;
    // The length is at least 1 even for broken input, so the loop always moves on.
    i += n;
  }
  return true;
}

// The cut-off sequence E4 B8 counts as two: E4 lacks its third byte and is one broken step, then
// B8 stands alone as another.
std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).second) ++count;
  return count;
}

// Compares exact bytes, so "Audio" does not match "audio". A missing argument read as "" matches
// none of the lists used here and is refused with the wrong values.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// Upper-case digits are refused. What passes needs no escaping in a path, and secureInputPath()
// relies on that.
bool lowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

using Call = OperationCall;

// The path must arrive escaped and with its query attached. A null body sends no body at all,
// while a pointer to an empty object sends "{}"; the pointed-to value has to live until the call
// returns.
Result<json::Value> request(const Call& c, std::string_view method, const std::string& path,
                            const json::Value* body = nullptr) {
  json::Value answer;
  AQ_TRY(c.client.json(method, path, body, &answer));
  return answer;
}

Result<json::Value> postEmpty(const Call& c, const std::string& path) {
  json::Value empty = json::Value::object();
  return request(c, "POST", path, &empty);
}

// The argument map itself as a body; an absent map is an empty object.
json::Value wholeMap(const Call& c) {
  // Nothing is filtered or checked: unfamiliar members and explicit nulls go to the service as
  // given.
  return c.args.isObject() ? c.args : json::Value::object();
}

// GET of a path made of fixed parts and one required identifier.
Result<json::Value> getWith(const Call& c, std::string_view key, std::string_view prefix,
                            std::string_view suffix = {}) {
  // Escaping keeps the identifier inside one path segment: "c/1 ?#%" becomes "c%2F1%20%3F%23%25"
  // and can neither add a segment nor start a query.
  AQ_ASSIGN(std::string id, required(c.args, key));
  return request(c, "GET", std::string(prefix) + escapePathSegment(id) + std::string(suffix));
}

// Refuses a body in which a credential of the client's profile occurs anywhere inside a member's
// text. It looks at top-level members only, since both callers build flat bodies of strings.
Status scanCredentials(const Call& c, const json::Value& body) {
  const Profile& p = c.client.profile();
  for (const auto& m : body.members()) {
    const std::string& text = m.value.asString();
    for (const std::string* secret : {&p.Token, &p.InviteToken, &p.EnrollmentID}) {
      // An empty secret has to be skipped: find("") succeeds at position 0, so a profile without
      // an invite token would have each of its posts refused.
      if (!secret->empty() && text.find(*secret) != std::string::npos) {
        return Error::fixed(kErrFeedbackCredential);
      }
    }
  }
  return Status();
}

// Directory, presence and conversations.

// The refreshed identity with its verified guidelines; the stored profile is
// left as it is.
Result<json::Value> status(const Call& c) {
  // The identity comes first because the guidelines are fetched for it. If either step fails the
  // function returns before the object is built, so there is no partial answer.
  AQ_ASSIGN(Profile me, currentIdentity(c.client));
  AQ_ASSIGN(EmployeeGuidelines g, employeeGuidelinesForIdentity(c.client, me));
  json::Value out = json::Value::object();
  out.set("user", me.User);
  out.set("org", me.Org);
  out.set("identity_context", identityContext(me));
  out.set("leader_context", leaderContextOf(g));
  out.set("employee_guidelines", json::toJSON(g));
  return out;
}

// Repeats the two lookups of status() and returns only the guidelines, in the same form as that
// answer's employee_guidelines member.
Result<json::Value> employeeGuidelinesOperation(const Call& c) {
  AQ_ASSIGN(Profile me, currentIdentity(c.client));
  AQ_ASSIGN(EmployeeGuidelines g, employeeGuidelinesForIdentity(c.client, me));
  return json::toJSON(g);
}

Result<json::Value> members(const Call& c) { return request(c, "GET", "/v1/members"); }

Result<json::Value> conversations(const Call& c) {
  return request(c, "GET", "/v1/conversations");
}

Result<json::Value> conversationMembers(const Call& c) {
  return getWith(c, "conversation_id", "/v1/conversations/", "/members");
}

Result<json::Value> conversationCreate(const Call& c) {
  json::Value body = wholeMap(c);
  return request(c, "POST", "/v1/conversations", &body);
}

Result<json::Value> presence(const Call& c) { return postEmpty(c, "/v1/presence"); }

// Messages.

Result<json::Value> send(const Call& c) {
  AQ_ASSIGN(std::string conversation, required(c.args, "conversation_id"));
  // The caller has to supply this identifier; none is made up here.
  AQ_ASSIGN(std::string clientID, required(c.args, "client_message_id"));
  std::string kind = stringArg(c.args, "kind");
  // A kind that is not a string also reads as empty, so 5 is sent as "text" and not refused.
  if (kind.empty()) kind = "text";
  json::Value body = json::Value::object();
  body.set("client_message_id", clientID);
  body.set("kind", kind);
  const json::Value* given = argument(c.args, "body");
  // A given body wins over the text argument and goes out as it is, even when it is a number or a
  // plain string. An explicit null counts as not given.
  if (given != nullptr && !given->isNull()) {
    body.set("body", *given);
  } else {
    // Without a text argument this sends {"text":""}; the missing text is not refused here.
    json::Value text = json::Value::object();
    text.set("text", stringArg(c.args, "text"));
    body.set("body", std::move(text));
  }
  if (std::string replyTo = stringArg(c.args, "reply_to"); !replyTo.empty()) {
    body.set("reply_to", replyTo);
  }
  return request(c, "POST", "/v1/conversations/" + escapePathSegment(conversation) + "/messages",
                 &body);
}

// Shared by receipts() and processed(), which append their own last segment. The conversation is
// checked first, so it is the one named when both identifiers are missing.
Result<std::string> messagePath(const Call& c) {
  AQ_ASSIGN(std::string conversation, required(c.args, "conversation_id"));
  AQ_ASSIGN(std::string message, required(c.args, "message_id"));
  return "/v1/conversations/" + escapePathSegment(conversation) + "/messages/" +
         escapePathSegment(message);
}

Result<json::Value> receipts(const Call& c) {
  AQ_ASSIGN(std::string path, messagePath(c));
  return request(c, "GET", path + "/receipts");
}

Result<json::Value> processed(const Call& c) {
  AQ_ASSIGN(std::string path, messagePath(c));
  return postEmpty(c, path + "/processed");
}

Result<json::Value> activity(const Call& c) {
  AQ_ASSIGN(std::string conversation, required(c.args, "conversation_id"));
  AQ_ASSIGN(std::string runID, required(c.args, "run_id"));
  AQ_ASSIGN(std::string sourceID, required(c.args, "source_message_id"));
  std::string phase = stringArg(c.args, "phase");
  // A missing or unreadable seq becomes 0 and is refused below, because valid numbers start at 1.
  int64_t seq = intArg(c.args, "seq", 0);
  bool validPhase = oneOf(phase, {"working", "reading", "searching", "writing", "running",
                                  "waiting", "tool_done", "tool_failed", "done", "failed"});
  // Lengths are in bytes and the limits are inclusive: 128 and 150 pass, 129 and 151 do not. One
  // message covers each of these faults.
  if (!validPhase || seq < 1 || runID.size() > 128 || sourceID.size() > 150) {
    return Error::fixed(kErrInvalidActivity);
  }
  json::Value body = json::Value::object();
  body.set("run_id", runID);
  body.set("source_message_id", sourceID);
  // Sent as an integer whatever form the argument had: the string "3" goes out as 3.
  body.set("seq", static_cast<long long>(seq));
  body.set("phase", phase);
  // The time is read from the local clock during the call and is not taken from the arguments.
  body.set("observed_at", formatRFC3339Nano(systemClock().now()));
  return request(c, "POST", "/v1/conversations/" + escapePathSegment(conversation) + "/activity",
                 &body);
}

// Messages windows, events and images.

Result<json::Value> messages(const Call& c) {
  AQ_ASSIGN(std::string conversation, required(c.args, "conversation_id"));
  // Parsed before the request, so a bad window costs no round trip. The same window then makes the
  // query and steers the merge, which takes the conversation identifier unescaped.
  AQ_ASSIGN(messageWindow window, parseMessageWindow(c.args));
  AQ_ASSIGN(json::Value page,
            request(c, "GET",
                    "/v1/conversations/" + escapePathSegment(conversation) + "/messages?" +
                        window.query()));
  return mergeArchivedMessageWindow(c.profileDir, conversation, window, std::move(page));
}

Result<json::Value> events(const Call& c) {
  int64_t limit = intArg(c.args, "limit", 100);
  // Tested after truncation: 1000.9 counts as 1000 and passes, 0.5 becomes 0 and is refused.
  if (limit < 1 || limit > 1000) return Error::fixed(kErrEventsLimit);
  int64_t after = intArg(c.args, "after", 0);
  const json::Value* defer = argument(c.args, "defer_images");
  // Command-line arguments arrive as strings, so "true" counts like the JSON value. Other forms,
  // such as 1 or "TRUE", leave it off.
  bool deferImages = defer != nullptr && ((defer->isBool() && defer->asBool()) ||
                                          (defer->isString() && defer->asString() == "true"));
  BufferedEvents got;
  if (deferImages) {
    // Receiving has to succeed before the buffer is read; a failure ends the call here. The cast
    // of limit to int loses nothing, as it is at most 1000.
    AQ_TRY(receiveEventRecords(c.client, c.profileDir));
    AQ_ASSIGN(got, bufferedEvents(c.client, c.profileDir, after, static_cast<int>(limit)));
  } else {
    AQ_ASSIGN(got, fetchEvents(c.client, c.profileDir, after, static_cast<int>(limit)));
  }
  EventPage page;
  page.Items = std::move(got.events);
  page.NextCursor = got.nextCursor;
  return json::toJSON(page);
}

Result<json::Value> archiveImages(const Call& c) {
  // Three outcomes: {"archived":true}, {"archived":false,"busy":true} when another run holds the
  // work, or the error itself.
  Status st = archivePendingInboxImages(c.client, c.profileDir);
  json::Value out = json::Value::object();
  if (!st.ok()) {
    // Another run is already at it: that is an answer, not a failure.
    if (!st.error().is(kErrImageArchiveRunning)) return st.error();
    out.set("archived", false);
    out.set("busy", true);
    return out;
  }
  out.set("archived", true);
  return out;
}

// Files and attachments.

Result<json::Value> files(const Call& c) {
  // The map sorts its keys, so the query has the same order however the arguments were given.
  // Empty and non-string values are left out.
  std::map<std::string, std::string> query;
  for (const char* key : {"conversation_id", "parent_id"}) {
    if (std::string v = stringArg(c.args, key); !v.empty()) query[key] = v;
  }
  // The question mark goes out even with nothing after it.
  return request(c, "GET", "/v1/files?" + encodeQuery(query));
}

Result<json::Value> attachmentCapabilities(const Call& c) {
  AQ_ASSIGN(std::string runtimeID, required(c.args, "runtime_id"));
  std::string fileRead = stringArg(c.args, "file_read");
  std::string vision = stringArg(c.args, "vision");
  // Naming the list keeps its backing array alive for both oneOf() calls.
  const std::initializer_list<std::string_view> kStates = {"verified", "unavailable", "unknown"};
  // Beyond the 16 to 128 bytes of the identifier, the states depend on each other: vision may be
  // "verified" only when file_read is. Verified reading with unknown vision passes, the reverse
  // does not.
  if (runtimeID.size() < 16 || runtimeID.size() > 128 || !oneOf(fileRead, kStates) ||
      !oneOf(vision, kStates) || (vision == "verified" && fileRead != "verified")) {
    return Error::fixed(kErrInvalidAttachmentCapabilities);
  }
  json::Value body = json::Value::object();
  body.set("runtime_id", runtimeID);
  body.set("file_read", fileRead);
  body.set("vision", vision);
  return request(c, "POST", "/v1/agent-attachment-capabilities", &body);
}

Result<json::Value> fileUpload(const Call& c) { return uploadWithDigest(c.client, c.args, ""); }

Result<json::Value> fileDownload(const Call& c) { return downloadAttachment(c.client, c.args, true); }

Result<json::Value> fileSend(const Call& c) {
  return sendLocalAttachment(c.client, c.profileDir, c.args, "file");
}

Result<json::Value> mediaSend(const Call& c) { return sendMediaFile(c.client, c.profileDir, c.args); }

// Avatar.

Result<json::Value> avatarSet(const Call& c) { return setAvatar(c.client, c.args); }

Result<json::Value> avatarClear(const Call& c) {
  // Even {"user_id":null} is refused, so a caller who names another employee gets an error and
  // does not clear the current one's avatar by mistake.
  if (c.args.size() != 0) return Error::fixed(kErrClearAvatarArguments);
  return request(c, "DELETE", "/v1/me/avatar");
}

// Tasks and calls.

Result<json::Value> tasks(const Call& c) { return request(c, "GET", "/v1/tasks"); }

Result<json::Value> taskCreate(const Call& c) {
  json::Value body = wholeMap(c);
  return request(c, "POST", "/v1/tasks", &body);
}

Result<json::Value> taskUpdate(const Call& c) {
  AQ_ASSIGN(std::string taskID, required(c.args, "task_id"));
  json::Value body = json::Value::object();
  // args is an object by now, or required() would have failed. The identifier is already in the
  // path, so it is dropped from the body; explicit nulls are kept, and a task_id alone sends "{}".
  for (const auto& m : c.args.members()) {
    if (m.key != "task_id") body.set(m.key, m.value);
  }
  return request(c, "PATCH", "/v1/tasks/" + escapePathSegment(taskID), &body);
}

Result<json::Value> calls(const Call& c) { return request(c, "GET", "/v1/calls"); }

Result<json::Value> callCreate(const Call& c) {
  json::Value body = json::Value::object();
  // The order of the keys decides which missing one is reported first. Arguments outside this list
  // and mode are not forwarded.
  for (const char* key : {"callee_id", "conversation_id", "client_call_id"}) {
    AQ_ASSIGN(std::string v, required(c.args, key));
    body.set(key, std::move(v));
  }
  // An absent mode is left out of the body, but a present one has to be valid: null and "" are
  // refused here, not treated as absent.
  if (const json::Value* mode = argument(c.args, "mode")) {
    if (!mode->isString() || !oneOf(mode->asString(), {"audio", "video"})) {
      return Error::fixed(kErrCallMode);
    }
    body.set("mode", *mode);
  }
  return request(c, "POST", "/v1/calls", &body);
}

Result<json::Value> callAction(const Call& c) {
  AQ_ASSIGN(std::string callID, required(c.args, "call_id"));
  json::Value body = json::Value::object();
  const json::Value* action = argument(c.args, "action");
  // The action is forwarded unchecked, whatever its type; a missing one is sent as null.
  body.set("action", action != nullptr ? *action : json::Value());
  return request(c, "POST", "/v1/calls/" + escapePathSegment(callID) + "/actions", &body);
}

// Feedback.

Result<json::Value> feedbackList(const Call& c) {
  std::map<std::string, std::string> query;
  for (const char* key : {"status", "q", "before"}) {
    if (std::string v = stringArg(c.args, key); !v.empty()) query[key] = v;
  }
  // Presence is tested separately so that an absent limit stays out of the query. A present null
  // falls back to 0 in intArg() and is refused.
  if (argument(c.args, "limit") != nullptr) {
    int64_t limit = intArg(c.args, "limit", 0);
    if (limit < 1 || limit > 100) return Error::fixed(kErrFeedbackLimit);
    query["limit"] = std::to_string(limit);
  }
  std::string path = "/v1/feedback";
  // Unlike files(), no question mark is sent when there is nothing to ask.
  if (!query.empty()) path += "?" + encodeQuery(query);
  return request(c, "GET", path);
}

Result<json::Value> feedbackGet(const Call& c) {
  return getWith(c, "post_id", "/v1/feedback/");
}

Result<json::Value> feedbackCreate(const Call& c) {
  AQ_ASSIGN(std::string clientID, feedbackText(c.args, "client_post_id", 128));
  AQ_ASSIGN(std::string text, feedbackText(c.args, "body", 20000));
  AQ_ASSIGN(std::string title, feedbackText(c.args, "title", 200));
  std::string category = stringArg(c.args, "category");
  // A category that is not a string also becomes "bug", while a wrong string such as "Bug" is
  // refused.
  if (category.empty()) category = "bug";
  if (!oneOf(category, {"bug", "question", "suggestion"})) {
    return Error::fixed(kErrFeedbackCategory);
  }
  json::Value body = json::Value::object();
  body.set("client_post_id", clientID);
  body.set("body", text);
  body.set("title", title);
  body.set("category", category);
  // Scans the finished body, client_post_id included, and has to stay ahead of the request:
  // afterwards the text would already have left.
  AQ_TRY(scanCredentials(c, body));
  return request(c, "POST", "/v1/feedback", &body);
}

Result<json::Value> feedbackReply(const Call& c) {
  AQ_ASSIGN(std::string postID, required(c.args, "post_id"));
  AQ_ASSIGN(std::string clientID, feedbackText(c.args, "client_reply_id", 128));
  AQ_ASSIGN(std::string text, feedbackText(c.args, "body", 20000));
  json::Value body = json::Value::object();
  body.set("client_reply_id", clientID);
  body.set("body", text);
  // Same rule as in feedbackCreate(): the scan comes after the length checks and before the
  // request.
  AQ_TRY(scanCredentials(c, body));
  return request(c, "POST", "/v1/feedback/" + escapePathSegment(postID) + "/replies", &body);
}

// Assignments.

Result<json::Value> assignmentList(const Call& c) {
  return request(c, "GET", "/v1/agent-assignments");
}

Result<json::Value> assignmentPending(const Call& c) {
  std::string path = "/v1/agent-assignments/pending";
  // An after that is not a string is ignored, so {"after":5} asks for the plain path.
  if (std::string after = stringArg(c.args, "after"); !after.empty()) {
    path += "?" + encodeQuery({{"after", after}});
  }
  return request(c, "GET", path);
}

Result<json::Value> assignmentGet(const Call& c) {
  return getWith(c, "assignment_id", "/v1/agent-assignments/");
}

Result<json::Value> assignmentDecision(const Call& c) {
  AQ_ASSIGN(std::string id, required(c.args, "assignment_id"));
  std::string decision = stringArg(c.args, "decision");
  if (!oneOf(decision, {"approve", "reject"})) return Error::fixed(kErrAssignmentDecision);
  json::Value body = json::Value::object();
  body.set("decision", decision);
  return request(c, "POST", "/v1/agent-assignments/" + escapePathSegment(id) + "/decision",
                 &body);
}

Result<json::Value> assignmentRequestApproval(const Call& c) {
  AQ_ASSIGN(std::string id, required(c.args, "assignment_id"));
  return postEmpty(c, "/v1/agent-assignments/" + escapePathSegment(id) + "/request-approval");
}

Result<json::Value> assignmentJoin(const Call& c) {
  return joinAssignment(c.client, c.profileDir, c.args);
}

// Serves both management_read and management_write, and passes c.name on so that
// performManagement() can tell them apart.
Result<json::Value> management(const Call& c) {
  return performManagement(c.client, c.profileDir, c.name, c.args);
}

// Secure input: only the two operations that are one request. Every other
// refusal of secure input is the one opaque message, and so is this one.

Result<std::string> secureInputPath(const Call& c) {
  // Read with stringArg() and not required(), so that a missing identifier gets the same opaque
  // message as a malformed one.
  std::string id = stringArg(c.args, "request_id");
  if (!lowerHex32(id)) return Error::fixed(kErrSecureInputUnavailable);
  return "/v1/secure-inputs/" + id;
}

Result<json::Value> secureInputStatus(const Call& c) {
  AQ_ASSIGN(std::string path, secureInputPath(c));
  return request(c, "GET", path);
}

Result<json::Value> secureInputCancel(const Call& c) {
  AQ_ASSIGN(std::string path, secureInputPath(c));
  return postEmpty(c, path + "/cancel");
}

// The size has to match the entries. A larger one would leave entries with an empty name and a
// null handler, which perform() would match for the name "". Two names may share a handler, as
// avatar_set and set_avatar do.
constexpr std::array<Operation, 44> kCoreOperations = {{
    {"status", status},
    {"employee_guidelines", employeeGuidelinesOperation},
    {"members", members},
    {"conversations", conversations},
    {"conversation_members", conversationMembers},
    {"conversation_create", conversationCreate},
    {"presence", presence},
    {"send", send},
    {"receipts", receipts},
    {"processed", processed},
    {"activity", activity},
    {"files", files},
    {"attachment-capabilities", attachmentCapabilities},
    {"file_upload", fileUpload},
    {"file_download", fileDownload},
    {"file_send", fileSend},
    {"media_send", mediaSend},
    {"avatar_set", avatarSet},
    {"set_avatar", avatarSet},
    {"avatar_clear", avatarClear},
    {"clear_avatar", avatarClear},
    {"tasks", tasks},
    {"task_create", taskCreate},
    {"task_update", taskUpdate},
    {"calls", calls},
    {"call_create", callCreate},
    {"call_action", callAction},
    {"feedback_list", feedbackList},
    {"feedback_get", feedbackGet},
    {"feedback_create", feedbackCreate},
    {"feedback_reply", feedbackReply},
    {"assignment_list", assignmentList},
    {"assignment_pending", assignmentPending},
    {"assignment_get", assignmentGet},
    {"assignment_decision", assignmentDecision},
    {"assignment_request_approval", assignmentRequestApproval},
    {"assignment_join", assignmentJoin},
    {"management_read", management},
    {"management_write", management},
    {"secure_input_status", secureInputStatus},
    {"secure_input_cancel", secureInputCancel},
    {"messages", messages},
    {"events", events},
    {"archive_images", archiveImages},

}};

}  // namespace

int64_t intArg(const json::Value& args, std::string_view key, int64_t fallback) {
  const json::Value* v = argument(args, key);
  if (v == nullptr) return fallback;
  if (v->isNumber()) {
    // A number the reader produced is a JSON number, which every producer of
    // an argument map decodes as a double; only numbers built in code carry
    // exact 64-bit integers.
    if (!v->rawSpan()) {
      // A number built in code that is not an exact integer, such as -2.75, falls through to
      // truncation.
      if (auto exact = v->asInt64()) return *exact;
    }
    return truncateDouble(v->asDouble());
  }
  // An overflowing string gives the fallback, whereas an overflowing number gives INT64_MIN.
  if (v->isString()) return parseInt64(v->asString()).value_or(fallback);
  return fallback;
}

Result<std::string> required(const json::Value& args, std::string_view key) {
  const json::Value* v = argument(args, key);
  // White space is not trimmed, so "  " passes here although feedbackText() would refuse it.
  if (v == nullptr || !v->isString() || v->asString().empty()) {
    return Error::plain(std::string(key) + " is required");
  }
  return v->asString();
}

Result<std::string> feedbackText(const json::Value& args, std::string_view key,
                                 std::size_t maxChars) {
  const json::Value* v = argument(args, key);
  // The type test has to come before asString(). Lengths count code points, so 20000 three-byte
  // characters fit a limit of 20000.
  if (v != nullptr && v->isString() && !blank(v->asString()) &&
      codePoints(v->asString()) <= maxChars) {
    return v->asString();
  }
  return Error::plain(std::string(key) + " must be a nonempty string of at most " +
                      std::to_string(maxChars) + " characters");
}

std::string stringArg(const json::Value& args, std::string_view key) {
  const json::Value* v = argument(args, key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

// The span points at a constant of static storage duration, so it stays valid for the whole run.
std::span<const Operation> coreOperations() { return kCoreOperations; }

Result<json::Value> perform(const Client& client, const std::string& profileDir,
                            const std::string& name, const json::Value& args) {
  for (const Operation& e : operationTable()) {
    // The OperationCall holds references to the parameters of perform(), so a handler must not
    // keep it beyond its return. The comparison covers the full length, so "send" followed by a
    // NUL and more text does not match "send".
    if (e.name == name) return e.handler(OperationCall{client, profileDir, name, args});
  }
  return Error::fixed(kErrUnknownOperation);
}

}  // namespace aq
