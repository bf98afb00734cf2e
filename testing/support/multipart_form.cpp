/*
 * Splits a multipart/form-data body into parts, copying headers, names and data out of the views
 * it is given. parseForm gets the boundary through formBoundary, then walks the body with one
 * position that moves from part to part. The content type and each Content-Disposition go through
 * the same parameter parser, so quoting works alike in both. A malformed part gives nullopt for
 * the whole form, not the parts read so far.
 */
#include "testing/support/multipart_form.h"

namespace aq::testing {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` in "form-data; name=\"a\"; filename=\"b\"", its quoted
// form unescaped (a backslash takes the next byte as it is).
std::optional<std::string> parameter(std::string_view line, std::string_view key) {
  // Starting at the first ';' keeps the leading value, such as form-data, from being taken for a
  // parameter. In form-data; name="a;b"; filename="c" the key name gives a;b: j is past the
  // closing quote before the next ';' is sought, so the one inside the quotes splits nothing.
  std::size_t i = line.find(';');
  while (i != std::string_view::npos && i < line.size()) {
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view k = trimmed(line.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string value;
    if (j < line.size() && line[j] == '"') {
      ++j;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        value += line[j];
      }
      if (j >= line.size()) return std::nullopt;  // unterminated quotes
      ++j;
    } else {
      std::size_t end = line.find(';', j);
      value = std::string(trimmed(line.substr(j, end == std::string_view::npos ? end : end - j)));
      j = end == std::string_view::npos ? line.size() : end;
    }
    // The first match wins, and names compare case-sensitively.
    if (k == key) return value;
    i = line.find(';', j);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> formBoundary(std::string_view contentType) {
  if (!contentType.starts_with("multipart/form-data")) return std::nullopt;
  auto b = parameter(contentType, "boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

std::optional<std::vector<FormPart>> parseForm(std::string_view contentType, std::string_view body) {
  auto boundary = formBoundary(contentType);
  if (!boundary) return std::nullopt;
  const std::string first = "--" + *boundary + "\r\n";
  // The line break before a boundary belongs to the delimiter and so stays out of the data: with
  // boundary X, "hi\r\n--X" yields "hi".
  const std::string next = "\r\n--" + *boundary;
  if (!body.starts_with(first)) return std::nullopt;
  std::size_t pos = first.size();
  std::vector<FormPart> parts;
  for (;;) {
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view head = body.substr(pos, headEnd - pos);
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.add(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
    auto disposition = part.headers.get("Content-Disposition");
    if (!disposition || !disposition->starts_with("form-data")) return std::nullopt;
    part.disposition = *disposition;
    auto name = parameter(*disposition, "name");
    if (!name) return std::nullopt;
    part.name = *name;
    part.fileName = parameter(*disposition, "filename");
    std::size_t dataStart = headEnd + 4;
    std::size_t end = body.find(next, dataStart);
    if (end == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(dataStart, end - dataStart));
    parts.push_back(std::move(part));
    pos = end + next.size();
    // Two dashes after a boundary end the form, and exactly one line break must follow them; a
    // line break alone starts the next part.
    if (body.substr(pos, 2) == "--") return body.substr(pos) == "--\r\n" ? std::optional(std::move(parts)) : std::nullopt;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
  }
}

}  // namespace aq::testing
