// A small IMAP4rev1 client for one read-only mailbox session over a
// TlsLineTransport: greeting, LOGIN, EXAMINE, UID SEARCH and UID FETCH, each
// command with its own deadline. The reader takes literals anywhere,
// unsolicited untagged responses between the expected ones, and body
// structures with extension data. Strings go out quoted when IMAP allows it
// and as literals otherwise, so passwords and search text may hold any
// UTF-8. Nothing the server says is put into an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/credentials/tls_line_transport.h"

namespace aq::credentials {

// One parsed item of a server response.
struct ImapValue {
  enum class Kind { Atom, String, List };
  Kind kind = Kind::Atom;
  std::string text;  // an atom (NIL and numbers included) or string contents
  std::vector<ImapValue> items;

  bool isNil() const;
  bool isList() const { return kind == Kind::List; }
  // An atom or a string, compared ignoring ASCII case.
  bool is(std::string_view word) const;
};

struct ImapResponse {
  std::string tag;     // "*", "+" or the command's tag
  std::string status;  // OK, NO, BAD, BYE or PREAUTH in upper case; empty for data
  std::string code;    // the response code's atom in upper case, such as UIDVALIDITY
  std::string codeArgs;
  std::vector<ImapValue> data;  // the items of a data response after the tag
};

// The failed command's refusal: a tagged NO or BAD (code kept for BADCHARSET).
extern const ErrorIdentity errImapRefused;  // "IMAP command refused"

// Modified UTF-7 for a mailbox name (INBOX in any case becomes INBOX);
// nullopt for text that is not valid UTF-8.
std::optional<std::string> imapMailboxName(std::string_view utf8);

// "17-Jul-1996 02:44:25 -0700" as seconds since the epoch in UTC.
std::optional<int64_t> parseImapInternalDate(std::string_view text);

// Parts of the body structure, the message itself included, whose
// disposition is "attachment" (any case), counted through nested multiparts.
int64_t countAttachments(const ImapValue& bodyStructure);

struct FetchedMessage {
  uint32_t uid = 0;
  std::optional<int64_t> internalDate;
  const ImapValue* bodyStructure = nullptr;  // valid during the callback only
};

class ImapClient {
 public:
  // `deadlineCap` (optional) bounds every command's deadline too.
  ImapClient(TlsLineTransport& conn, std::chrono::milliseconds commandTimeout,
             std::optional<Deadline> deadlineCap = std::nullopt);

  // Reads the server's greeting under the connection's current deadline.
  Status readGreeting();
  Status login(std::string_view username, std::string_view password);
  // Opens the mailbox read-only; returns its UIDVALIDITY.
  Result<uint32_t> examine(std::string_view mailbox);

  // One UID SEARCH. `criteria` are the search keys; a string key is the
  // text after its name (FROM, SUBJECT).
  struct Criterion {
    std::string key;     // SINCE, BEFORE, FROM, SUBJECT, UID
    std::string value;   // date, number or search text
    bool isText = false; // sent as a string (quoted or literal)
  };
  // The last `keepLast` UIDs of the answer, in its order: however many a
  // server lists, no more are held. A refused charset fails with
  // errImapRefused and *badCharset set.
  Result<std::vector<uint32_t>> uidSearch(std::string_view charset, const std::vector<Criterion>& criteria,
                                          size_t keepLast, bool* badCharset = nullptr);
  // UID FETCH uids (UID INTERNALDATE BODYSTRUCTURE); each FETCH response the
  // server sends during it (unsolicited ones too) goes to onMessage in order.
  Status uidFetch(const std::vector<uint32_t>& uids, const std::function<void(const FetchedMessage&)>& onMessage);

 private:
  struct Command;
  Result<ImapResponse> run(Command& command, const std::function<Status(const ImapResponse&)>& onUntagged);
  Result<ImapResponse> readResponse();
  void noteCapabilities(const ImapResponse& r);
  void armDeadline();

  TlsLineTransport& conn_;
  std::chrono::milliseconds commandTimeout_;
  std::optional<Deadline> deadlineCap_;
  int nextTag_ = 1;
  bool literalPlus_ = false;
};

}  // namespace aq::credentials
