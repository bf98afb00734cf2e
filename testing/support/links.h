// Symbolic links for tests, made the way the host makes them.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace aq::testing {

enum class LinkKind { File, Directory };

// Makes `link` point at `target` (which need not exist; a relative target is
// taken from the link's own directory). On Windows a directory link is a
// junction, which needs no privilege, and a file link a symbolic link.
// Returns "" when the link exists afterwards, else why the host cannot make
// one: the reason for a skip.
std::string makeLink(const std::string& target, const std::string& link, LinkKind kind = LinkKind::File);

// "" when links of the kind can be made in dir (a probe link is made there
// and removed), else why not.
std::string linksUnavailable(const std::string& dir, LinkKind kind = LinkKind::File);

}  // namespace aq::testing

// Makes the link or skips the test with the host's reason. In SetUp or a test
// body only (a skip ends the function it is written in).
#define AQ_LINK_OR_SKIP(...)                                              \
  do {                                                                    \
    const std::string aq_link_why_ = ::aq::testing::makeLink(__VA_ARGS__); \
    if (!aq_link_why_.empty()) GTEST_SKIP() << aq_link_why_;              \
  } while (0)

// Skips the test when no link of the kind can be made in dir: for tests that
// make their links deep inside helpers or tables.
#define AQ_SKIP_WITHOUT_LINKS(...)                                                \
  do {                                                                            \
    const std::string aq_link_why_ = ::aq::testing::linksUnavailable(__VA_ARGS__); \
    if (!aq_link_why_.empty()) GTEST_SKIP() << aq_link_why_;                      \
  } while (0)
