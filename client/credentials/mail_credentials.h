// The credential bytes that a person types into a secure form for a mailbox
// or website account, as the three protected adapters read them.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json_record.h"

namespace aq::credentials {

struct mailCredentials {
  std::string Username;
  std::string Password;
  bool SaveConnection = false;

  mailCredentials() = default;
  mailCredentials(const mailCredentials&) = default;
  mailCredentials(mailCredentials&&) = default;
  mailCredentials& operator=(const mailCredentials&) = default;
  mailCredentials& operator=(mailCredentials&&) = default;
  // The password (and the login name with it) never outlives the record.
  ~mailCredentials();

  static const json::FieldTable<mailCredentials>& jsonFields();
};

// 1 to max bytes without CR, LF or NUL: what may go into one protocol line.
bool boundedLine(std::string_view s, std::size_t max);

// One strict JSON object (no other keys, nothing but white space after it);
// username 1 to 320 bytes and password 1 to 8192 bytes, neither with CR, LF
// or NUL. Any failure is kErrSecureInputUnavailable and says nothing more.
Result<mailCredentials> parseMailCredentials(std::string_view bytes);

}  // namespace aq::credentials
