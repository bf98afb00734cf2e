// The mailbox credential bytes that every protected adapter parses, and the
// read-only mail query with its result: what is asked of a mailbox and the
// only things that ever come back from one (numbers, dates, counts).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"
#include "client/base/json_record.h"

namespace aq::credentials {

// The login a person typed into a secure form. Zeroed when dropped.
struct mailCredentials {
  std::string Username;
  std::string Password;
  bool SaveConnection = false;

  mailCredentials() = default;
  mailCredentials(const mailCredentials&) = delete;
  mailCredentials& operator=(const mailCredentials&) = delete;
  mailCredentials(mailCredentials&& other) noexcept;
  mailCredentials& operator=(mailCredentials&&) = delete;
  ~mailCredentials();

  static const json::FieldTable<mailCredentials>& jsonFields();
};

// One strict JSON object {"username", "password", "save_connection"?}: no
// other key, nothing after it but white space, username 1-320 and password
// 1-8192 bytes without CR, LF or NUL. Every refusal is
// kErrSecureInputUnavailable; nothing of the input is kept in the error.
Result<mailCredentials> parseMailCredentials(std::string_view bytes);

struct mailQuery {
  std::string From;
  std::string Subject;
  std::string Since;   // YYYY-MM-DD, the first day
  std::string Before;  // YYYY-MM-DD, the day after the last
  int64_t Limit = 0;
  uint32_t UID = 0;
  uint32_t UIDValidity = 0;

  // Whether the query may run as the action ("mail.search" or "mail.read").
  bool valid(std::string_view action) const;

  static const json::FieldTable<mailQuery>& jsonFields();
};

// The text shown to the owner who approves the query.
std::string mailQueryDisplay(std::string_view from, std::string_view subject, std::string_view since,
                             std::string_view before, int64_t limit);

struct mailResultItem {
  uint32_t UID = 0;
  uint32_t UIDValidity = 0;
  std::string Date;  // the internal date in UTC, RFC 3339 without fractions
  bool MatchedSearch = true;
  int64_t AttachmentCount = 0;

  static const json::FieldTable<mailResultItem>& jsonFields();
};

inline constexpr const char* kMailOutputPolicy = "metadata-only-v1";

struct mailResult {
  std::vector<mailResultItem> Items;
  bool UntrustedContent = true;
  std::string OutputPolicy = kMailOutputPolicy;

  static const json::FieldTable<mailResult>& jsonFields();
};

}  // namespace aq::credentials
