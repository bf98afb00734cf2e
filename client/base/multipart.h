// multipart/form-data bodies written part by part, so that a file part's
// bytes can stream between its header and the next boundary.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"

namespace aq::multipart {

// A header parameter value inside its quotes: backslash and quote get a
// backslash, CR and LF become %0D and %0A as browsers send them, so no file
// name can end the parameter or the header line early.
std::string quoteParameter(std::string_view value);

class FormWriter {
 public:
  // A writer with a fresh random boundary.
  static Result<FormWriter> make();
  // A writer with the given boundary (tests).
  explicit FormWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary=..."
  std::string contentType() const;

  // The bytes of a whole text field.
  std::string field(std::string_view name, std::string_view value);
  // The bytes that open a file part; the file's content follows them.
  std::string fileHeader(std::string_view name, std::string_view fileName,
                         std::string_view contentType = "application/octet-stream");
  // The final boundary. A form without it is incomplete, and receivers refuse it.
  std::string close() const;

 private:
  std::string delimiter();
  std::string boundary_;
  bool first_ = true;
};

}  // namespace aq::multipart
