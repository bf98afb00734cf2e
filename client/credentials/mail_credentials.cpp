/*
 * Turns the bytes of a secure form into a credential record. The strict decoder fills the record
 * through its field table, both strings must then pass the one-line check, and each failure
 * becomes the same fixed error. The destructor zeroes both strings, also when parsing fails
 * halfway.
 */
#include "client/credentials/mail_credentials.h"

#include "client/base/crypto.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/secret_json.h"

namespace aq::credentials {

bool boundedLine(std::string_view s, std::size_t max) {
  // The explicit length 3 keeps the NUL in the search set.
  return !s.empty() && s.size() <= max && s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

mailCredentials::~mailCredentials() {
  secureZero(Password);
  secureZero(Username);
}

const json::FieldTable<mailCredentials>& mailCredentials::jsonFields() {
  static const json::FieldTable<mailCredentials> t{
      json::field("username", &mailCredentials::Username),
      json::field("password", &mailCredentials::Password),
      json::field("save_connection", &mailCredentials::SaveConnection, json::Omit::Empty),
  };
  return t;
}

Result<mailCredentials> parseMailCredentials(std::string_view bytes) {
  mailCredentials c;
  Status decoded = decodeSecretJSON(bytes, c, json::kStrict);
  if (!decoded.ok() || !boundedLine(c.Username, 320) || !boundedLine(c.Password, 8192)) {
    return Error::fixed(kErrSecureInputUnavailable);
  }
  return c;
}

}  // namespace aq::credentials
