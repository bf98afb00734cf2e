// The byte encodings the credential host shares with the service: fields
// joined with length prefixes, lowercase SHA-256 hex, key-sorted JSON and the
// bytes a host signs for each request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"

namespace aq::credentials {

// "2:ab0:3:xyz" for the items "ab", "" and "xyz".
std::string Fields(const std::vector<std::string>& items);
// Lowercase hex SHA-256.
std::string Hash(std::string_view bytes);
// The first JSON value of bytes, compact, members sorted by key, "<", ">" and
// "&" escaped, numbers as written. Fails (without detail) on no valid value.
Result<std::string> Canonical(std::string_view bytes);
// The bytes a host signs for one request: an empty body counts as "{}".
Result<std::string> SignedBytes(const std::string& org, const std::string& user, const std::string& host,
                                std::int64_t keyVersion, const std::string& method, const std::string& path,
                                std::string_view body);

}  // namespace aq::credentials
