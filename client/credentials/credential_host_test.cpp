/*
 * Exercises the configuration rules, the signing key, the description and the slot deletion
 * against real files in a temporary directory. The fixture builds a private profile directory, and
 * most tests start from one valid configuration and change a single thing, so that a refusal can
 * be traced to that change. Where a test goes through several file states, it restores or removes
 * the earlier one before it sets up the next. Refusals are compared by error identity, and the
 * case label in the output tells which one failed.
 */
#include "client/credentials/credential_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/patterns.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/secure_vault.h"
#include "client/credentials/website_login.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq::credentials {
namespace {

using aq::testing::modeOf;
using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

const std::string kHost = "0123456789abcdef0123456789abcdef";
const std::string kOwner = "11111111111111111111111111111111";
const std::string kConversation = "22222222222222222222222222222222";
const std::string kConnection = "33333333333333333333333333333333";

// A valid single-user configuration. The tests derive their broken variants from it, so it must
// itself keep passing; a new required field has to be added here too.
json::Value baseConfig() {
  json::Value c = json::Value::object();
  c.set("host_id", kHost);
  c.set("key_version", 3);
  c.set("owner_id", kOwner);
  c.set("conversation_id", kConversation);
  c.set("vault_directory", "/srv/vault");
  c.set("connection_id", kConnection);
  c.set("alias", "Work mail");
  json::Value mail = json::Value::object();
  mail.set("address", "agent@example.com");
  mail.set("server_name", "imap.example.com");
  mail.set("mailbox", "INBOX");
  c.set("mail", mail);
  c.set("protected_files", json::Value::object());
  c.set("isolation_verified", true);
  return c;
}

void expectOpaque(const Status& st, const std::string& what) {
  // The assertion leaves this helper when the status is a success, so error() below is read only
  // from a failed status. It does not end the calling test, which goes on to its next case.
  ASSERT_FALSE(st.ok()) << what;
  EXPECT_TRUE(st.error().is(kErrSecureInputUnavailable)) << what << ": " << st.error().message();
}

// home/profiles/host, private all the way, as enrolment leaves it.
class CredentialHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come first, because mkdir makes one level at a time.
    for (const char* d : {"home", "home/profiles", "home/profiles/host"}) {
      ASSERT_EQ(::mkdir(tmp.sub(d).c_str(), 0700), 0);
    }
  }
  void writeConfig(const std::string& text) {
    writeFileOrDie(configPath, text);
    // Sets the mode whatever the umask was, so that a refusal comes from the text under test and
    // not from the file's permissions.
    ASSERT_EQ(::chmod(configPath.c_str(), 0600), 0);
  }
  void writeConfig(const json::Value& v) { writeConfig(json::write(v)); }
  Status load() {
    auto r = loadCredentialHost(dir);
    return r.ok() ? Status::success() : Status(r.error());
  }

  // Must stay declared before dir and configPath, whose initialisers use it in declaration order.
  TempDir tmp;
  std::string dir = tmp.sub("home/profiles/host");
  std::string configPath = dir + "/credential-host.json";
};

TEST_F(CredentialHostTest, LoadsAValidConfigurationWithItsVersion) {
  writeConfig(baseConfig());
  auto host = loadCredentialHost(dir);
  ASSERT_TRUE(host.ok()) << host.error().message();
  EXPECT_EQ(host->config.host_id, kHost);
  EXPECT_EQ(host->config.key_version, 3);
  EXPECT_TRUE(matches(Pattern::kArtifactDigest, host->version));
  // White space and key order do not change the version; any value does.
  const std::string version = host->version;
  // The same values with an indent of 4 and blank lines around them, which must hash to the same
  // version.
  writeConfig("\n  " + json::write(baseConfig(), json::WriteOptions{.escapeHTML = true, .indent = 4}) + "\n");
  EXPECT_EQ(loadCredentialHost(dir)->version, version);
  json::Value changed = baseConfig();
  changed.set("alias", "Other");
  writeConfig(changed);
  EXPECT_NE(loadCredentialHost(dir)->version, version);
}

TEST_F(CredentialHostTest, RefusesEveryRuleBroken) {
  auto with = [](const char* key, json::Value v) {
    json::Value c = baseConfig();
    c.set(key, std::move(v));
    return json::write(c);
  };
  // Copies every member but the named one, which tests a key that is absent and not merely empty.
  auto without = [](const char* key) {
    json::Value c = baseConfig();
    json::Value out = json::Value::object();
    for (const auto& m : c.members()) {
      if (m.key != key) out.set(m.key, m.value);
    }
    return json::write(out);
  };
  // Clearing the two ids here and owner_id further down turns the base into a valid multi-user
  // host. The copies taken on the way each keep exactly one broken rule.
  json::Value multi = baseConfig();
  multi.set("multi_user", true);
  multi.set("conversation_id", "");
  multi.set("connection_id", "");
  json::Value multiWithOwner = multi;  // owner_id is still set
  multi.set("owner_id", "");
  json::Value multiWithFile = multi;
  json::Value files = json::Value::object();
  files.set("f1", "/srv/files/a");
  multiWithFile.set("protected_files", files);
  json::Value nestedUnknown = baseConfig();
  // The mail object is copied, extended and set back, so the unknown key sits one level down and
  // shows that strict decoding reaches nested objects.
  json::Value mail = *nestedUnknown.find("mail");
  mail.set("port", 993);
  nestedUnknown.set("mail", mail);
  // Each text breaks one rule. The oversized one is padded with spaces to 32769 bytes, one above
  // the limit, and remains valid JSON, so only its size can cause the refusal.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {with("unknown", 1), "an unknown key"},
      {json::write(nestedUnknown), "an unknown key inside mail"},
      {json::write(baseConfig()) + "{}", "a second value"},
      {json::write(baseConfig()) + std::string(32769 - json::write(baseConfig()).size(), ' '), "32769 bytes"},
      {without("conversation_id"), "single user without conversation_id"},
      {with("owner_id", "ABC"), "owner_id not an identifier"},
      {with("host_id", kHost + "\n"), "host_id with a line feed"},
      {with("key_version", 0), "key_version 0"},
      {with("vault_directory", "relative/vault"), "relative vault"},
      {with("alias", ""), "empty alias"},
      {json::write(multiWithOwner), "multi-user with owner_id"},
      {json::write(multiWithFile), "multi-user with a protected file"},
      {with("website", std::string(websiteBaseURL()) + "/"), "website with a trailing slash"},
      {with("website", "https://elsewhere.example"), "another website"},
      {"[]", "not an object"},
  };
  for (const auto& c : cases) {
    writeConfig(c.text);
    expectOpaque(load(), c.why);
  }
  // The accepted counterparts: they show that the multi-user and website cases above failed for
  // the broken rule and not for the mode or the field as such.
  writeConfig(json::write(multi));
  EXPECT_TRUE(load().ok()) << "a multi-user host";
  writeConfig(with("website", std::string(websiteBaseURL())));
  EXPECT_TRUE(load().ok()) << "the website itself";
}

TEST_F(CredentialHostTest, TheFileAndItsDirectoriesMustBePrivate) {
  writeConfig(baseConfig());
  ASSERT_TRUE(load().ok());
  ASSERT_EQ(::chmod(configPath.c_str(), 0640), 0);
  expectOpaque(load(), "group may read");
  ASSERT_EQ(::chmod(configPath.c_str(), 0600), 0);
  // Runs only where setfacl works; without the tool or file system support the access list step is
  // skipped.
  if (std::system(("setfacl -m u:65534:r '" + configPath + "'").c_str()) == 0) {
    expectOpaque(load(), "another user in the access list");
    ASSERT_EQ(std::system(("setfacl -b '" + configPath + "'").c_str()), 0);
  }
  // Confirms that the file is accepted again, so the next refusal can only come from the
  // directory.
  ASSERT_TRUE(load().ok());
  // An older home whose profiles directory is shared is refused.
  ASSERT_EQ(::chmod(tmp.sub("home/profiles").c_str(), 0755), 0);
  expectOpaque(load(), "shared profiles directory");
  ASSERT_EQ(::chmod(tmp.sub("home/profiles").c_str(), 0700), 0);
  // The path is cleared before each new kind of entry, since symlink, mkfifo and mkdir fail on an
  // existing name.
  ASSERT_EQ(::unlink(configPath.c_str()), 0);
  // The link's target is valid and has mode 0600, which leaves the link itself as the only ground
  // for refusal.
  writeFileOrDie(tmp.sub("elsewhere.json"), json::write(baseConfig()));
  ASSERT_EQ(::chmod(tmp.sub("elsewhere.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.sub("elsewhere.json").c_str(), configPath.c_str()), 0);
  expectOpaque(load(), "a link");
  ASSERT_EQ(::unlink(configPath.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that opened
  // before checking the type could hang here.
  ASSERT_EQ(::mkfifo(configPath.c_str(), 0600), 0);
  expectOpaque(load(), "a FIFO");
  ASSERT_EQ(::unlink(configPath.c_str()), 0);
  ASSERT_EQ(::mkdir(configPath.c_str(), 0700), 0);
  expectOpaque(load(), "a directory");
}

TEST_F(CredentialHostTest, InitMakesTheSigningKeyOnce) {
  Status st = credentialHostInit(dir);
  ASSERT_TRUE(st.ok()) << st.error().message();
  const std::string keyPath = dir + "/secure-broker-signing.key";
  EXPECT_EQ(modeOf(keyPath), 0600u);
  // Kept to compare after the second init, which must fail and also leave the bytes as they were.
  const std::string first = *platform::readFile(keyPath);
  ASSERT_EQ(first.size(), 64u);
  expectOpaque(credentialHostInit(dir), "second init");
  EXPECT_EQ(*platform::readFile(keyPath), first);
  auto key = readHostSigningKey(dir);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->bytes(), first);
}

TEST_F(CredentialHostTest, DescriptionNamesThisPlatformAndTheKey) {
  json::Value config = baseConfig();
  // Selects the "unverified" and "unavailable" answers in the expected text below.
  config.set("isolation_verified", false);
  writeConfig(config);
  ASSERT_TRUE(credentialHostInit(dir).ok());
  // The description takes only the user record from the client's profile, so no server has to be
  // running.
  Profile p;
  p.ServerURL = "http://127.0.0.1:9";
  p.User = json::Value::object();
  p.User.set("id", "agent-user-1");
  auto client = Client::make(p);
  ASSERT_TRUE(client.ok());
  auto description = credentialHostDescription(*client, dir);
  ASSERT_TRUE(description.ok()) << description.error().message();
  const std::string key = platform::readFile(dir + "/secure-broker-signing.key")->substr(32);
  const std::string text = json::write(*description, json::WriteOptions{.escapeHTML = false, .indent = 0});
  // The whole text is compared, so an added, reordered or changed field fails the test. The base
  // key_version 3 appears as expected_version 2, and the platform name ties this test to Linux.
  const std::string expected =
      "{\"agent_id\":\"agent-user-1\",\"capabilities\":{\"protocol_version\":1,\"platform\":\"linux\","
      "\"supported_scopes\":[\"once\",\"session\",\"persistent\"],\"credential_transport\":true,"
      "\"protected_storage\":\"unverified\",\"file_operation_enforcement\":\"unavailable\","
      "\"host_approval\":false,\"native_auth_types\":[],\"local_presence_required\":true},"
      "\"config_version\":\"" +
      loadCredentialHost(dir)->version + "\",\"expected_version\":2,\"fingerprint\":\"" + sha256Hex(key) +
      "\",\"id\":\"" + kHost + "\",\"name\":\"Credential host (linux)\",\"signing_key\":\"" + base64Encode(key) +
      "\"}";
  EXPECT_EQ(text, expected);
  // The private half never shows.
  const std::string seed = platform::readFile(dir + "/secure-broker-signing.key")->substr(0, 32);
  // 32 bytes give 44 base64 characters, and the first 40 stand for bytes 0 to 29 alone. They would
  // be the same if all 64 key bytes had been encoded, so that leak is caught too.
  EXPECT_EQ(text.find(base64Encode(seed).substr(0, 40)), std::string::npos);
  EXPECT_EQ(text.find(hexEncode(seed)), std::string::npos);
}

TEST_F(CredentialHostTest, SlotsAreDigestsAndDeletingOneIsSafe) {
  const std::string slot = credentialSlot("org", kOwner, kConnection, 2);
  EXPECT_TRUE(matches(Pattern::kArtifactDigest, slot));
  EXPECT_NE(credentialSlot("org", kOwner, kConnection, 3), slot);
  const std::string vault = tmp.sub("home/vault");
  ASSERT_TRUE(initSecureVault(vault).ok());
  EXPECT_TRUE(deleteCredentialSlot(vault, slot).ok()) << "an absent slot";
  expectOpaque(deleteCredentialSlot(vault, "short"), "not a digest");
  // The right length with the wrong letters, so the pattern and not the length has to refuse it.
  expectOpaque(deleteCredentialSlot(vault, std::string(64, 'A')), "upper case");
  const std::string value = "kept-credential";
  // The source hands over its 15 bytes on the first call and 0 on the next, which marks the end.
  // The done flag lives in the lambda, hence mutable.
  ASSERT_TRUE(putSecureVault(vault, slot, [&, done = false](char* b, std::size_t n) mutable -> Result<std::size_t> {
                if (done) return std::size_t{0};
                done = true;
                std::copy(value.begin(), value.end(), b);
                (void)n;
                return value.size();
              }).ok());
  ASSERT_TRUE(platform::isRegularFile(vaultSlotPath(vault, slot)));
  ASSERT_EQ(::chmod(vaultSlotPath(vault, slot).c_str(), 0644), 0);
  expectOpaque(deleteCredentialSlot(vault, slot), "a slot file others may read");
  // This chmod also shows that the refused delete left the file in place.
  ASSERT_EQ(::chmod(vaultSlotPath(vault, slot).c_str(), 0600), 0);
  ASSERT_TRUE(deleteCredentialSlot(vault, slot).ok());
  EXPECT_FALSE(platform::isRegularFile(vaultSlotPath(vault, slot)));
}

}  // namespace
}  // namespace aq::credentials
