// A reader of multipart/form-data bodies for the test services: the parts
// of a complete form, or nothing when the form is broken or unterminated.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/test_server.h"

namespace aq::testing {

struct FormPart {
  Headers headers;
  std::string disposition;  // the Content-Disposition line as received
  std::string name;         // unquoted
  std::optional<std::string> fileName;  // unquoted; absent for a plain field
  std::string data;
};

// The boundary parameter of a multipart/form-data content type.
std::optional<std::string> formBoundary(std::string_view contentType);

// The parts in order; nullopt unless the body is one complete form (final
// boundary included) with a name in every part's Content-Disposition.
std::optional<std::vector<FormPart>> parseForm(std::string_view contentType, std::string_view body);

}  // namespace aq::testing
