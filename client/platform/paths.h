// Path text: joining, tidying and making absolute, in the host's own syntax.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/error.h"

namespace aq::platform {

// The host's separator between path components.
char pathSeparator();

// Lexical tidying: repeated separators collapse, "." components go, ".." removes
// the component before it where there is one; an empty result is ".".
std::string cleanPath(std::string_view path);

// a and b joined by one separator and tidied; empty parts are skipped.
std::string joinPath(std::string_view a, std::string_view b);

bool isAbsolutePath(std::string_view path);

// The tidied absolute form of path, relative paths taken against the current
// working directory (whose lookup error is returned).
Result<std::string> absolutePath(std::string_view path);

// Everything but the last component ("." for a bare name).
std::string parentPath(std::string_view path);
// The last component.
std::string baseName(std::string_view path);

// A search-path list (such as PATH) split by the host's rules: ':' on POSIX,
// ';' on Windows. An empty list has no entries; empty entries are kept.
std::vector<std::string> splitPathList(std::string_view list);

}  // namespace aq::platform
