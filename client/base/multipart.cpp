#include "client/base/multipart.h"

#include "client/base/crypto.h"
#include "client/base/encoding.h"

namespace aq::multipart {

std::string quoteParameter(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

Result<FormWriter> FormWriter::make() {
  // 30 random bytes as hex: no boundary can plausibly occur inside a file.
  AQ_ASSIGN(std::string random, randomBytes(30));
  return FormWriter(hexEncode(random));
}

std::string FormWriter::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string FormWriter::delimiter() {
  std::string d = first_ ? "--" : "\r\n--";
  first_ = false;
  return d + boundary_ + "\r\n";
}

std::string FormWriter::field(std::string_view name, std::string_view value) {
  std::string out = delimiter();
  out += "Content-Disposition: form-data; name=\"" + quoteParameter(name) + "\"\r\n\r\n";
  out += value;
  return out;
}

std::string FormWriter::fileHeader(std::string_view name, std::string_view fileName,
                                   std::string_view contentType) {
  std::string out = delimiter();
  out += "Content-Disposition: form-data; name=\"" + quoteParameter(name) + "\"; filename=\"" +
         quoteParameter(fileName) + "\"\r\n";
  out += "Content-Type: " + std::string(contentType) + "\r\n\r\n";
  return out;
}

std::string FormWriter::close() const { return (first_ ? "--" : "\r\n--") + boundary_ + "--\r\n"; }

}  // namespace aq::multipart
