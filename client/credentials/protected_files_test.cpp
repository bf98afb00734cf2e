/*
 * Runs snapshot and delete against real files in a scratch directory and checks that each
 * departure from a plain, private, unshared file ends in the same opaque error. The fixture makes
 * a 0700 directory with one 0600 file, and the tests then alter one or the other through system
 * calls or a shell child. Refused deletes are followed by a check that the file is still there.
 * The tests need a POSIX system with /bin/sh, /proc and the setfacl tool.
 */
#include "client/credentials/protected_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "client/base/crypto.h"
#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

void expectOpaque(const Status& st, const std::string& what) {
  ASSERT_FALSE(st.ok()) << what;
  EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << what << ": " << st.error().message();
}
void expectOpaque(const Result<protectedFileSnapshot>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  expectOpaque(Status(r.error()), what);
}

// Uses lstat so that a link counts as present by itself, even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// tmp/files (private) holding the protected file "doc".
class ProtectedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    make(file, "the approved content");
  }
  static void make(const std::string& path, const std::string& content) {
    writeFileOrDie(path, content);
    // Sets the mode explicitly, so the result does not depend on the umask or on how the helper
    // creates files.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  // On failure this records the error and hands back an empty snapshot, so the test goes on to
  // report instead of reading a value that is not there.
  protectedFileSnapshot snap() {
    auto s = snapshotProtectedFile(file);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : protectedFileSnapshot{};
  }
  Status remove(const protectedFileSnapshot& s) { return deleteProtectedFile(s.path, s.identity, s.digest); }

  // Must stay declared ahead of dir and file: members are initialised in order of declaration, and
  // both of those call tmp.sub.
  TempDir tmp;
  std::string dir = tmp.sub("files");
  std::string file = tmp.sub("files/doc");
};

TEST_F(ProtectedFilesTest, SnapshotNamesTheFileAndDigestsEverythingThatCanChange) {
  protectedFileSnapshot s = snap();
  EXPECT_EQ(s.path, file);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  char identity[32];
  // Three groups of eight hex digits and two colons make 26 characters, which with the terminator
  // fit in 32. An inode of 0x100000002 is split into 00000001 and 00000002.
  std::snprintf(identity, sizeof identity, "%08x:%08x:%08x", static_cast<unsigned>(st.st_dev & 0xffffffffu),
                static_cast<unsigned>(static_cast<std::uint64_t>(st.st_ino) >> 32),
                static_cast<unsigned>(st.st_ino & 0xffffffffu));
  EXPECT_EQ(s.identity, identity);
  EXPECT_EQ(s.identity.size(), 26u);
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string content = sha256Hex("the approved content");
  // Builds the hashed text by hand, so a change in the field order or framing shows up here. It
  // reads "26:" and the identity, "2:20" for the 20 bytes of content, the digit count and value of
  // the time, then "64:" and the content hash.
  const std::string fields = std::to_string(s.identity.size()) + ":" + s.identity + "2:20" +
                             std::to_string(std::to_string(mtime).size()) + ":" + std::to_string(mtime) + "64:" +
                             content;
  EXPECT_EQ(s.digest, sha256Hex(fields));
  // The same file untouched gives the same snapshot.
  EXPECT_EQ(snap().digest, s.digest);
  // Position 0 means that the written object starts with path, which pins the order of the field
  // table.
  EXPECT_EQ(json::write(json::toJSON(s)).find("{\"path\":"), 0u);
}

TEST_F(ProtectedFilesTest, ASuccessfulDeleteLeavesNoFile) {
  protectedFileSnapshot s = snap();
  Status st = remove(s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(exists(file));
}

TEST_F(ProtectedFilesTest, ChangesAfterTheSnapshotRefuseTheDelete) {
  const struct {
    const char* why;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"replaced by a file of the same name and content",
       [](const std::string& f) {
         // The replacement is made while the old file still exists, so the two cannot share an
         // inode number. Unlinking first could let the number be reused, and the identity might
         // then match.
         const std::string other = f + ".new";
         make(other, "the approved content");
         ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0);
       }},
      {"only the modification time touched",
       [](const std::string& f) {
         // UTIME_OMIT leaves the access time alone. The new modification time enters the digest as
         // 1234567890000000005, seconds and nanoseconds in one number.
         struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"content changed, same size", [](const std::string& f) { writeFileOrDie(f, "THE approved content"); }},
      {"access widened to the group", [](const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0640), 0); }},
      {"access list widened to another user",
       [](const std::string& f) {
         ASSERT_EQ(std::system(("setfacl -m u:65534:r '" + f + "'").c_str()), 0) << "setfacl (package acl)";
       }},
      {"a second hard link", [](const std::string& f) { ASSERT_EQ(::link(f.c_str(), (f + ".2").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each round ends by unlinking the file, so the next starts with a new one and needs its own
    // snapshot.
    make(file, "the approved content");
    ::unlink((file + ".2").c_str());
    protectedFileSnapshot s = snap();
    c.change(file);
    expectOpaque(remove(s), c.why);
    EXPECT_TRUE(exists(file));
    ASSERT_EQ(::unlink(file.c_str()), 0);
  }
}

TEST_F(ProtectedFilesTest, PathsAndFilesThatAreNotPlainPrivateFilesAreRefused) {
  ASSERT_EQ(::symlink(file.c_str(), tmp.sub("files/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), tmp.sub("dirlink").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.sub("files/sub").c_str(), 0700), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so this case also shows that
  // the refusal does not wait for one.
  ASSERT_EQ(::mkfifo(tmp.sub("files/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link(file.c_str(), tmp.sub("files/hard").c_str()), 0);
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {"files/doc", "relative"},
      {dir + "/./doc", "a dot element"},
      {dir + "/sub/../doc", "a dot-dot element"},
      {dir + "//doc", "a repeated separator"},
      {tmp.sub("files/link"), "the path is a link"},
      {tmp.sub("dirlink") + "/doc", "directory reached through a link"},
      {tmp.sub("files/sub"), "a directory"},
      {tmp.sub("files/fifo"), "a FIFO"},
      {file, "a second hard link"},
      {tmp.sub("files/missing"), "missing"},
  };
  for (const auto& c : cases) expectOpaque(snapshotProtectedFile(c.path), c.why);
  expectOpaque(deleteProtectedFile(file, "00000000:00000000:00000000", std::string(64, '0')), "hard-linked delete");
  EXPECT_TRUE(exists(file));
}

TEST_F(ProtectedFilesTest, TheDirectoryMustBePrivateAndTheFileStrict) {
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  expectOpaque(snapshotProtectedFile(file), "shared directory");
  // The directory goes back to 0700 first, so that the second refusal can come only from the
  // file's own mode.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  expectOpaque(snapshotProtectedFile(file), "readable by others");
}

TEST_F(ProtectedFilesTest, AWriterElsewhereKeepsBothOperationsOut) {
  protectedFileSnapshot s = snap();
  // Another process holds the file open for writing until its input ends.
  testing::ProgramOptions opts;
  // The shell's read must keep waiting: if its input were closed, the shell would end and give up
  // the descriptor under test.
  opts.closeInput = false;
  opts.timeout = std::chrono::seconds(20);
  // The path arrives as $0, which spares it from being quoted into the script. Opening for append
  // without writing leaves size, time and content as they were, so the earlier snapshot still
  // describes the file and the refusal comes from the open writer.
  auto holder = testing::startProgram("/bin/sh", {"-c", "exec 3>>\"$0\"; echo ready; read _", file}, opts);
  // Wait until its descriptor 3 is the file (before that it may be
  // something of the starting process's).
  const std::string fd3 = "/proc/" + std::to_string(holder.pid()) + "/fd/3";
  bool holding = false;
  // Polls at most 1000 times with 10 ms between, about ten seconds, which stays inside the child's
  // limit of twenty.
  for (int i = 0; i < 1000 && !holding; ++i) {
    char target[4096];
    ssize_t n = ::readlink(fd3.c_str(), target, sizeof target);
    // readlink adds no terminator, so the string is built from the returned length.
    holding = n > 0 && std::string(target, static_cast<std::size_t>(n)) == file;
    if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(holding) << "the writer never opened the file";
  expectOpaque(snapshotProtectedFile(file), "snapshot while written");
  expectOpaque(remove(s), "delete while written");
  EXPECT_TRUE(exists(file));
}

// A writer that asks for the file while it is open is held off until the file
// is closed; the open file then no longer counts as exclusive, so a snapshot
// or delete in progress fails rather than racing it.
TEST_F(ProtectedFilesTest, AWriterArrivingAfterTheOpenWaitsUntilTheFileIsClosed) {
  auto opened = openProtectedFile(file, false);
  ASSERT_TRUE(opened.ok());
  const auto start = std::chrono::steady_clock::now();
  auto writer = testing::startProgram("/bin/sh", {"-c", "echo more >> \"$0\"", file});
  // Gives the shell time to start and reach its own open, where it is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The waiting request alone ends exclusivity, although no byte has been written yet.
  EXPECT_FALSE(opened->stillExclusive().ok());
  auto size = opened->status();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->size, 20u);  // nothing got in while open
  // Has to come before the wait below: the writer cannot finish until this handle is closed.
  ASSERT_TRUE(opened->close().ok());
  auto r = writer.wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(*platform::readFile(file), "the approved contentmore\n");
}

TEST_F(ProtectedFilesTest, SizeLimitIsOneGibibyteExactly) {
  const std::string limit = tmp.sub("files/limit");
  for (std::uint64_t size : {std::uint64_t{1} << 30, (std::uint64_t{1} << 30) + 1}) {
    int fd = ::open(limit.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: cheap to make, still hashed whole
    ::close(fd);
    auto s = snapshotProtectedFile(limit);
    // One comparison covers both rounds: the snapshot must succeed at 1073741824 bytes and fail at
    // 1073741825.
    EXPECT_EQ(s.ok(), size == (std::uint64_t{1} << 30)) << size;
  }
}

}  // namespace
}  // namespace aq::credentials
