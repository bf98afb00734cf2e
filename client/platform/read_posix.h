// Reading a whole open file: what the path-based and the directory-relative
// readers of the POSIX platform layer share.
#pragma once

#include <sys/stat.h>

#include <string>

#include "client/base/error.h"
#include "client/platform/files.h"

namespace aq::platform {

// Reads everything of fd (which it closes), checking it as opts says: a file
// that is not regular is kNotRegularFile with regularOnly, more than
// opts.maxBytes is kFileTooLarge. `path` names it in errors. *seen (when
// given) receives the file's status.
Result<std::string> readOpenFile(int fd, const std::string& path, const ReadOptions& opts,
                                 struct stat* seen = nullptr);

}  // namespace aq::platform
