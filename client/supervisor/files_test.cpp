/*
 * Tests the strict record reader and the absolute path check. The reader is given good, missing,
 * oversized, non-regular and malformed files in a scratch directory, and the kind of error is
 * checked as well as the failure. Files that are refused for their content must keep it.
 */
#include "client/supervisor/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/bridges/health_snapshot.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

TEST(SupervisorStrictRead, RefusesWhatIsNotOneSmallRegularFile) {
  TempDir dir;
  bridges::BridgeHealthSnapshot out;
  const std::string good = R"({"schema":1,"run_id":"r"})";

  auto read = [&](const std::string& name) { return readSupervisorJSON(dir.sub(name), out); };
  writeFileOrDie(dir.sub("good"), good);
  ASSERT_TRUE(read("good").ok());
  EXPECT_EQ(out.RunID, "r");

  Status missing = read("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::isNotFound(missing.error()));

  ASSERT_EQ(::symlink(dir.sub("good").c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("dir").c_str(), 0700), 0);
  // Nobody writes to this pipe, so an ordinary blocking open for reading would hang here; the
  // refusal has to come without one.
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  // Only the padding differs: 65537 bytes in total are refused, while 65536 in the next file are
  // accepted, as white space after the value is allowed.
  writeFileOrDie(dir.sub("big"), good + std::string(65537 - good.size(), ' '));
  writeFileOrDie(dir.sub("limit"), good + std::string(65536 - good.size(), '\n'));
  for (const char* name : {"link", "dir", "fifo", "big"}) {
    Status st = read(name);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_TRUE(st.error().is(kErrInvalidFile)) << name << ": " << st.error().message();
  }
  EXPECT_TRUE(read("limit").ok());

  // In turn: a second value, trailing text, an undeclared key, a value that is no object, no value
  // at all, and a fraction where the schema needs an integer.
  for (const std::string& text : {good + good, good + "x", std::string(R"({"schema":1,"other":2})"),
                                  std::string("[1]"), std::string(""), std::string(R"({"schema":1.5})")}) {
    writeFileOrDie(dir.sub("bad"), text);
    Status st = read("bad");
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_TRUE(st.error().is(kErrInvalidJSON)) << text << ": " << st.error().message();
    EXPECT_EQ(*platform::readFile(dir.sub("bad")), text);
  }
}

TEST(SupervisorStrictRead, AbsolutePaths) {
  // The doubled slash collapses, "b/.." cancels out and the final slash is dropped.
  EXPECT_EQ(*supervisorAbsolute("/a//b/../c/"), "/a/c");
  // The last entry needs its explicit length of 4, or the string would end at the NUL and be the
  // valid path "/a".
  for (std::string bad : {std::string("a/b"), std::string(""), std::string("/a\nb"), std::string("/a\rb"),
                          std::string("/a\0b", 4)}) {
    auto r = supervisorAbsolute(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "supervisor paths must be absolute");
  }
}

}  // namespace
}  // namespace aq::supervisor
