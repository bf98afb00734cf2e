/*
 * Makes both kinds of link with the same symlink call, since POSIX links carry no file or
 * directory kind.
 */
#include "testing/support/links.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace aq::testing {

std::string makeLink(const std::string& target, const std::string& link, LinkKind) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return {};
  return "cannot make the symbolic link " + link + ": " + std::strerror(errno);
}

}  // namespace aq::testing
