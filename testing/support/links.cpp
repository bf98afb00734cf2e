/*
 * Finds out whether the host can make a link of a kind by making one between two fixed names in
 * the given directory.
 */
#include "testing/support/links.h"

#include "client/platform/directories.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq::testing {

std::string linksUnavailable(const std::string& dir, LinkKind kind) {
  const std::string target = platform::joinPath(dir, "aq-link-probe-target");
  const std::string link = platform::joinPath(dir, "aq-link-probe");
  if (kind == LinkKind::Directory) {
    (void)platform::createDirectory(target);
  } else {
    (void)platform::appendFile(target, "");
  }
  // The answer is held while link and target are removed, which happens on failure too.
  std::string why = makeLink(target, link, kind);
  (void)platform::removeAll(link);
  (void)platform::removeAll(target);
  return why;
}

}  // namespace aq::testing
