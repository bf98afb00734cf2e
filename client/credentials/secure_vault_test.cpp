/*
 * Runs the vault against real files in a scratch directory, using the system's own calls to set
 * modes and to plant links, FIFOs and directories where the vault expects files. The fixture
 * initialises a new vault for every test, and its helpers store from a string and turn a refused
 * read into a marker text. Most refusals are checked for the exact opaque error, not just for
 * failure. Several tests then put the good state back or read an older value again, to show that a
 * refusal changed nothing.
 */
#include "client/credentials/secure_vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/base/encoding.h"
#include "client/base/json.h"
#include "client/core/fixed_errors.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

using aq::testing::modeOf;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

// The position sits behind a shared pointer because std::function may copy the lambda, and all
// copies must advance together. The text is captured by value, so a temporary argument is fine.
// Once the text is used up, take is 0, which is the reader's end signal.
VaultReader readerOf(const std::string& text) {
  auto pos = std::make_shared<std::size_t>(0);
  return [text, pos](char* buf, std::size_t n) -> Result<std::size_t> {
    std::size_t take = std::min(n, text.size() - *pos);
    std::copy_n(text.data() + *pos, take, buf);
    *pos += take;
    return take;
  };
}

void expectOpaque(const Status& st, const std::string& what) {
  // A fatal assertion leaves only this helper, so a caller's loop goes on to its next case, and
  // error() is not read from a success.
  ASSERT_FALSE(st.ok()) << what;
  EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << what << ": " << st.error().message();
}

void expectOpaque(const Result<Secret>& r, const std::string& what) {
  ASSERT_FALSE(r.ok()) << what;
  expectOpaque(Status(r.error()), what);
}

class SecureVaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initSecureVault(vault).ok()); }

  Status put(const std::string& slot, const std::string& value) {
    return putSecureVault(vault, slot, readerOf(value));
  }
  // Returning a marker instead of asserting lets a test compare in one line, and an unexpected
  // refusal shows up as a plain mismatch.
  std::string open(const std::string& slot) {
    auto v = openSecureVault(vault, slot);
    if (!v.ok()) return "<refused>";
    return v->bytes();
  }

  // Must stay above vault, whose initialiser calls it: members are built in the order they are
  // declared.
  TempDir tmp;
  std::string vault = tmp.sub("vault");
};

TEST_F(SecureVaultTest, InitMakesAPrivateDirectoryWithA32ByteKeyOnce) {
  EXPECT_EQ(modeOf(vault), 0700u);
  const std::string key = vault + "/.vault-master";
  EXPECT_EQ(modeOf(key), 0600u);
  auto bytes = platform::readFile(key);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 32u);
  expectOpaque(initSecureVault(vault), "second init");
  // The refused second call must not have drawn a new key, since values sealed under the old one
  // would no longer open.
  EXPECT_EQ(*platform::readFile(key), *bytes);
  expectOpaque(initSecureVault("relative/vault"), "relative");
  // The parent of a new vault must itself be private.
  ASSERT_EQ(::mkdir(tmp.sub("shared").c_str(), 0755), 0);
  expectOpaque(initSecureVault(tmp.sub("shared/vault")), "shared parent");
  // The refusal has to come before the directory is made, not after.
  EXPECT_FALSE(platform::isRealDirectory(tmp.sub("shared/vault")));
}

TEST_F(SecureVaultTest, StoresAndReadsBackValuesAtTheLimits) {
  ASSERT_TRUE(put("mail", "secret-1\n").ok());
  EXPECT_EQ(open("mail"), "secret-1\n");  // nothing trimmed
  ASSERT_TRUE(put("mail", "second").ok());
  EXPECT_EQ(open("mail"), "second");  // the later write replaces
  // Exactly the largest size allowed; the 16385-byte case in the next test is the first one
  // refused.
  const std::string big(16384, 'v');
  ASSERT_TRUE(put("big", big).ok());
  EXPECT_EQ(open("big"), big);
  // Four characters in five bytes, so a value beyond ASCII has to come back byte for byte.
  ASSERT_TRUE(put("utf8", "p\xc3\xa4ss").ok());
  EXPECT_EQ(open("utf8"), "p\xc3\xa4ss");
  EXPECT_EQ(modeOf(vaultSlotPath(vault, "mail")), 0600u);
  // The file holds no trace of the value.
  EXPECT_EQ(platform::readFile(vaultSlotPath(vault, "mail"))->find("second"), std::string::npos);
}

TEST_F(SecureVaultTest, RefusesBadValuesAndSlotsAndLeavesTheOldSlot) {
  ASSERT_TRUE(put("s", "old").ok());
  // Each case breaks one rule. The NUL case gives its length, 8, because without it the string
  // would end at "nul" and be a valid value.
  const struct {
    std::string slot, value;
    const char* why;
  } cases[] = {
      {"s", "", "empty input"},
      {"s", std::string(16385, 'v'), "16385 bytes"},
      {"s", "bad\xff", "invalid UTF-8"},
      {"s", std::string("nul\0byte", 8), "a NUL byte"},
      {std::string(65, 'a'), "v", "65-character slot"},
      {"a.b", "v", "slot with a dot"},
      {"", "v", "empty slot"},
  };
  for (const auto& c : cases) expectOpaque(put(c.slot, c.value), c.why);
  // The first four cases aimed at this slot, so their refusals must have come before the file was
  // touched.
  EXPECT_EQ(open("s"), "old");
  expectOpaque(putSecureVault(tmp.sub("novault"), "s", readerOf("v")), "missing vault");
  expectOpaque(openSecureVault(vault, "absent"), "absent slot");
}

TEST_F(SecureVaultTest, ASlotFileOnlyOpensUnderItsOwnNameAndShape) {
  ASSERT_TRUE(put("one", "value-one").ok());
  const std::string text = *platform::readFile(vaultSlotPath(vault, "one"));
  writeFileOrDie(vaultSlotPath(vault, "two"), text);
  // Gives the copy the mode a stored slot has, so that the name is the only thing wrong with it.
  ASSERT_EQ(::chmod(vaultSlotPath(vault, "two").c_str(), 0600), 0);
  expectOpaque(openSecureVault(vault, "two"), "copied slot");

  auto doc = *json::parse(text);
  // Changes one field in a copy of the good entry, so a refusal can be traced to that field alone.
  auto variant = [&](const std::string& key, json::Value v) {
    json::Value d = doc;
    d.set(key, std::move(v));
    return json::write(d);
  };
  // The sizes sit just outside the limits: a nonce one byte short, a ciphertext with room for a
  // tag but no value, and a file one byte over 32768. That last one is padded with spaces, which
  // would still parse, so only the size can refuse it.
  const struct {
    std::string content;
    const char* why;
  } cases[] = {
      {variant("version", 2), "version 2"},
      {variant("nonce", base64Encode(std::string(11, 'n'))), "11-byte nonce"},
      {variant("ciphertext", base64Encode(std::string(16, 'c'))), "16-byte ciphertext"},
      {variant("slot", "other"), "slot field of another slot"},
      {text + std::string(32769 - text.size(), ' '), "32769 bytes"},
      {text + "{}", "a second value"},
      {"not json", "not JSON"},
  };
  for (const auto& c : cases) {
    writeFileOrDie(vaultSlotPath(vault, "one"), c.content);
    expectOpaque(openSecureVault(vault, "one"), c.why);
  }
  // Members the record does not declare are ignored; trailing space is fine.
  writeFileOrDie(vaultSlotPath(vault, "one"), variant("note", "x") + "\n  ");
  EXPECT_EQ(open("one"), "value-one");
}

TEST_F(SecureVaultTest, TheMasterKeyMustBeAPrivate32ByteFile) {
  ASSERT_TRUE(put("s", "v").ok());
  const std::string key = vault + "/.vault-master";
  const std::string saved = *platform::readFile(key);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_FALSE(secureVaultKey(vault).ok());
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // Makes the file 33 bytes long with the right key at its start, so a reader that merely cut it
  // to 32 would pass wrongly.
  writeFileOrDie(key, saved + "x");
  EXPECT_FALSE(secureVaultKey(vault).ok());
  ASSERT_EQ(::unlink(key.c_str()), 0);
  // The link's target is a correct key with the correct mode, which leaves the link itself as the
  // only reason to refuse.
  writeFileOrDie(tmp.sub("elsewhere"), saved);
  ASSERT_EQ(::chmod(tmp.sub("elsewhere").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.sub("elsewhere").c_str(), key.c_str()), 0);
  EXPECT_FALSE(secureVaultKey(vault).ok());
  expectOpaque(openSecureVault(vault, "s"), "linked key");
  ASSERT_EQ(::unlink(key.c_str()), 0);
  writeFileOrDie(key, saved);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // With the right key back in place the value opens again, so the refusals above did no damage to
  // the slot.
  EXPECT_EQ(open("s"), "v");
  // Something other than a file in the key's place is never opened.
  const std::string real = *platform::readFile(key);
  ASSERT_EQ(::unlink(key.c_str()), 0);
  // Opening a FIFO for reading can block until a writer appears, so the type has to be tested
  // first or this test would hang.
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  expectOpaque(openSecureVault(vault, "s"), "a FIFO as the key");
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_EQ(::mkdir(key.c_str(), 0700), 0);
  expectOpaque(openSecureVault(vault, "s"), "a directory as the key");
  ASSERT_EQ(::rmdir(key.c_str()), 0);
  // The key is made good again so that the directory's mode is the only fault left for the last
  // check.
  writeFileOrDie(key, real);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // A vault directory others can enter holds nothing trustworthy.
  ASSERT_EQ(::chmod(vault.c_str(), 0755), 0);
  expectOpaque(openSecureVault(vault, "s"), "shared vault");
}

TEST_F(SecureVaultTest, ASlotNameThatIsALinkOrDirectoryIsNotReplaced) {
  ASSERT_EQ(::mkdir(vaultSlotPath(vault, "dir").c_str(), 0700), 0);
  expectOpaque(put("dir", "v"), "directory at the slot");
  EXPECT_TRUE(platform::isRealDirectory(vaultSlotPath(vault, "dir")));
  writeFileOrDie(tmp.sub("target"), "keep");
  ASSERT_EQ(::symlink(tmp.sub("target").c_str(), vaultSlotPath(vault, "link").c_str()), 0);
  expectOpaque(put("link", "v"), "link at the slot");
  // The write must neither follow the link into its target nor, as the next line checks, replace
  // the link.
  EXPECT_EQ(*platform::readFile(tmp.sub("target")), "keep");
  EXPECT_TRUE(platform::isSymlink(vaultSlotPath(vault, "link")));
}

}  // namespace
}  // namespace aq::credentials
