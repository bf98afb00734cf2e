#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "client/core/fixed_errors.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "packages/authorization-protocol/authorization.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/protected_host.h"
#include "testing/support/protected_owner_fixtures.h"

namespace aq::credentials {
namespace {

using aq::testing::hexID;
using aq::testing::kProtectedOwnerID;
using aq::testing::LocalService;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::str;

const std::string kConversation = "44444444444444444444444444444444";

std::string first32(const std::string& text) { return authorization::Hash(text).substr(0, 32); }

TEST(OwnerIdentifiers, HashTheirFieldsAndAWebsiteOwnerNamesTheWebsite) {
  EXPECT_EQ(ownerNamespace("H", "O", "C", "imap"), first32("5:owner1:H1:O1:C"));
  EXPECT_EQ(multiUserConnection("H", "O", "C", 7, "imap"), first32("10:connection1:H1:O1:C1:7"));
  const std::string base(websiteBaseURL());
  EXPECT_EQ(ownerNamespace("H", "O", "C", "plumora-web"),
            first32(authorization::Fields({"owner", "H", "O", "C", "plumora-web", base})));
  EXPECT_EQ(multiUserConnection("H", "O", "C", 7, "plumora-web"),
            first32(authorization::Fields({"connection", "H", "O", "C", "7", "plumora-web", base})));
  EXPECT_NE(ownerNamespace("H", "O", "C", "imap"), ownerNamespace("H", "O", "C", "plumora-web"));
  EXPECT_NE(multiUserConnection("H", "O", "C", 7, "imap"), multiUserConnection("H", "O", "C", 8, "imap"));
}

TEST(OwnerProviders, SupportFollowsTheHostsKindAndWebsite) {
  const std::string base(websiteBaseURL());
  const struct {
    const char* host;
    bool multi;
    std::optional<std::string> website;
    std::string mailAddress;
    bool imap;
    bool web;
  } cases[] = {
      {"single-user mail", false, std::nullopt, "127.0.0.1:993", true, false},
      {"single-user mail, empty website", false, std::string(), "127.0.0.1:993", true, false},
      {"single-user website", false, base, "", false, true},
      {"single-user website with a mail address", false, base, "127.0.0.1:993", false, true},
      {"multi-user mail", true, std::nullopt, "127.0.0.1:993", true, false},
      {"multi-user mail without an address", true, std::nullopt, "", true, false},
      {"multi-user website", true, base, "", false, true},
      {"multi-user website and mail", true, base, "127.0.0.1:993", true, true},
  };
  for (const auto& c : cases) {
    credentialHostConfig config;
    config.multi_user = c.multi;
    config.website = c.website;
    config.mail.address = c.mailAddress;
    EXPECT_EQ(supportsProvider(config, "imap"), c.imap) << c.host;
    EXPECT_EQ(supportsProvider(config, "plumora-web"), c.web) << c.host;
    for (const char* other : {"", "IMAP", "smtp", "plumora"}) {
      EXPECT_FALSE(supportsProvider(config, other)) << c.host << " " << other;
    }
  }
}

class OwnersTest : public ::testing::Test {
 protected:
  explicit OwnersTest(bool multi) : host(svc.url(), svc.createInvitation(), options(multi)) {
    root = host.service(mail);
  }
  static ProtectedHostOptions options(bool multi) {
    ProtectedHostOptions o;
    o.multiUser = multi;
    return o;
  }

  LocalService svc;
  ProtectedHost host;
  std::shared_ptr<aq::testing::RecordingMail> mail = std::make_shared<aq::testing::RecordingMail>();
  std::unique_ptr<credentialService> root;
};

class SingleUserOwnersTest : public OwnersTest {
 protected:
  SingleUserOwnersTest() : OwnersTest(false) {}
};

class MultiUserOwnersTest : public OwnersTest {
 protected:
  MultiUserOwnersTest() : OwnersTest(true) {}
  std::string ownerDir(const std::string& owner, const std::string& conversation, const std::string& provider) {
    return host.dir + "/owner-" + ownerNamespace(host.config.host_id, owner, conversation, provider);
  }
};

TEST_F(SingleUserOwnersTest, TheRootServesItsOwnerAndNobodyElse) {
  const std::string owner = host.config.owner_id, conversation = host.config.conversation_id;
  for (const auto& [o, c] : std::vector<std::pair<std::string, std::string>>{{"", ""}, {owner, ""}, {owner, conversation}}) {
    auto s = root->forProvider(o, c, "");
    ASSERT_TRUE(s.ok()) << o << "/" << c;
    EXPECT_EQ(*s, root.get());
  }
  const struct {
    const char* why;
    std::string owner, conversation, provider;
  } refused[] = {
      {"another owner", hexID(9), "", ""},
      {"another conversation", owner, hexID(9), ""},
      {"a provider the host does not serve", "", "", "plumora-web"},
      {"an unknown provider", "", "", "smtp"},
      {"a provider in capitals", "", "", "IMAP"},
  };
  for (const auto& r : refused) {
    auto s = root->forProvider(r.owner, r.conversation, r.provider);
    ASSERT_FALSE(s.ok()) << r.why;
    EXPECT_TRUE(s.error().is(kErrSecureInputUnavailable)) << r.why;
  }
  // Unchecked, a provider the host does not serve still resolves (the sweep
  // cleans such owners up); an unknown one never does.
  EXPECT_TRUE(root->ownerService("", "", "plumora-web", false).ok());
  EXPECT_FALSE(root->ownerService("", "", "smtp", false).ok());
  EXPECT_TRUE(root->children.empty());
}

TEST_F(MultiUserOwnersTest, RefusesOwnersItCannotName) {
  const struct {
    const char* why;
    std::string owner, conversation, provider;
  } refused[] = {
      {"owner in upper case", "0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A", kConversation, "imap"},
      {"conversation in upper case", kProtectedOwnerID, "4444444444444444444444444444444F", "imap"},
      {"no owner", "", kConversation, "imap"},
      {"no conversation", kProtectedOwnerID, "", "imap"},
      {"short owner", "0a0a", kConversation, "imap"},
      {"website on a mail host", kProtectedOwnerID, kConversation, "plumora-web"},
      {"unknown provider", kProtectedOwnerID, kConversation, "pop3"},
  };
  for (const auto& r : refused) {
    auto s = root->forProvider(r.owner, r.conversation, r.provider);
    ASSERT_FALSE(s.ok()) << r.why;
    EXPECT_TRUE(s.error().is(kErrSecureInputUnavailable)) << r.why;
  }
  auto names = platform::listDirectory(host.dir);
  ASSERT_TRUE(names.ok());
  for (const std::string& n : *names) EXPECT_FALSE(n.starts_with("owner-")) << n;

  // While the configuration on disk differs from the one the service was
  // made with, no owner is served.
  aq::testing::rewriteHostConfig(host, [](credentialHostConfig& c) { c.alias = "changed"; }, false);
  EXPECT_FALSE(root->forProvider(kProtectedOwnerID, kConversation, "").ok());
}

TEST_F(MultiUserOwnersTest, AnOwnersChildIsANewVaultMadeOnceAndReused) {
  auto made = root->forProvider(kProtectedOwnerID, kConversation, "");
  ASSERT_TRUE(made.ok());
  credentialService* child = *made;
  const std::string dir = ownerDir(kProtectedOwnerID, kConversation, "imap");
  EXPECT_EQ(child->dir, dir);
  EXPECT_EQ(child->rootDir, host.dir);
  EXPECT_EQ(child->signingDir(), host.dir);
  EXPECT_EQ(child->configVersion, root->configVersion);
  EXPECT_TRUE(child->children.empty());
  const credentialHostConfig& c = child->config;
  EXPECT_FALSE(c.multiUser());
  EXPECT_EQ(c.owner_id, kProtectedOwnerID);
  EXPECT_EQ(c.conversation_id, kConversation);
  EXPECT_EQ(c.vault_directory, dir);
  EXPECT_EQ(c.connection_id, multiUserConnection(host.config.host_id, kProtectedOwnerID, kConversation,
                                                 host.config.key_version, "imap"));
  EXPECT_EQ(c.host_id, host.config.host_id);
  EXPECT_EQ(c.alias, host.config.alias);
  EXPECT_EQ(c.mail.address, host.config.mail.address);
  EXPECT_EQ(provider(c), "imap");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/.vault-master").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_TRUE(secureVaultKey(dir).ok());
  ASSERT_EQ(::stat((dir + "/owner.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = platform::readFile(dir + "/owner.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"owner_id\": \"" + std::string(kProtectedOwnerID) + "\",\n  \"conversation_id\": \"" +
                       kConversation + "\",\n  \"provider\": \"imap\"\n}\n");

  // The same owner again: the registered child, without touching the disk.
  ASSERT_TRUE(platform::removeFile(dir + "/owner.json").ok());
  auto again = root->forProvider(kProtectedOwnerID, kConversation, "imap");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, child);
  EXPECT_FALSE(platform::isRegularFile(dir + "/owner.json"));
  EXPECT_EQ(root->children.size(), 1u);

  // A new process (a new root) finds the directory and keeps its vault.
  auto keyBefore = secureVaultKey(dir);
  auto restarted = host.service(mail);
  auto found = restarted->forProvider(kProtectedOwnerID, kConversation, "imap");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->dir, dir);
  auto keyAfter = secureVaultKey(dir);
  ASSERT_TRUE(keyBefore.ok() && keyAfter.ok());
  EXPECT_EQ(keyBefore->bytes(), keyAfter->bytes());
  EXPECT_TRUE(platform::isRegularFile(dir + "/owner.json"));
}

TEST_F(MultiUserOwnersTest, AnOwnerDirectoryThatIsNoPrivateDirectoryRefuses) {
  const std::string dir = ownerDir(kProtectedOwnerID, kConversation, "imap");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_FALSE(root->forProvider(kProtectedOwnerID, kConversation, "imap").ok());
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  aq::testing::TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), dir.c_str()), 0);
  EXPECT_FALSE(root->forProvider(kProtectedOwnerID, kConversation, "imap").ok());
  EXPECT_TRUE(root->children.empty());
}

TEST_F(MultiUserOwnersTest, TwoProvidersOfOneOwnerGetTwoDirectoriesAndConnections) {
  aq::testing::rewriteHostConfig(host, [](credentialHostConfig& c) { c.website = std::string(websiteBaseURL()); },
                                 false);
  root = host.service(mail);
  auto byDefault = root->forProvider(kProtectedOwnerID, kConversation, "");
  auto imap = root->forProvider(kProtectedOwnerID, kConversation, "imap");
  auto web = root->forProvider(kProtectedOwnerID, kConversation, "plumora-web");
  ASSERT_TRUE(byDefault.ok() && imap.ok() && web.ok());
  EXPECT_EQ(*byDefault, *imap) << "an empty provider is mail where the host serves mail";
  ASSERT_NE(*imap, *web);
  EXPECT_NE((*imap)->dir, (*web)->dir);
  EXPECT_NE((*imap)->config.connection_id, (*web)->config.connection_id);
  EXPECT_EQ((*web)->dir, ownerDir(kProtectedOwnerID, kConversation, "plumora-web"));
  const credentialHostConfig& w = (*web)->config;
  EXPECT_EQ(provider(w), "plumora-web");
  EXPECT_EQ(w.alias, "Plumora 网站");
  EXPECT_TRUE(w.mail.address.empty());
  EXPECT_TRUE(w.smtp.address.empty());
  EXPECT_EQ(w.connection_id, multiUserConnection(host.config.host_id, kProtectedOwnerID, kConversation,
                                                 host.config.key_version, "plumora-web"));
  const credentialHostConfig& m = (*imap)->config;
  EXPECT_EQ(provider(m), "imap");
  EXPECT_FALSE(m.website && !m.website->empty());
  EXPECT_EQ(m.mail.address, host.config.mail.address);
  auto owner = readOwnerRecord((*web)->dir);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->provider, "plumora-web");
}

// Two owners of one host: each operation runs in its owner's directory with
// its owner's vault, and neither child can read the other's journal.
TEST_F(MultiUserOwnersTest, OwnersServicesAreKeptApart) {
  const std::string ownerA = kProtectedOwnerID, ownerB = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b";
  const std::string conversationA = kConversation, conversationB = "55555555555555555555555555555555";
  aq::testing::assignConversation(host, conversationB, ownerB);
  auto a = root->forProvider(ownerA, conversationA, "");
  auto b = root->forProvider(ownerB, conversationB, "");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE(*a, *b);

  const std::string passwordA = "pw-owner-a-5521", passwordB = "pw-owner-b-7310";
  auto run = [&](credentialService* s, int n, const std::string& password) {
    auto done = aq::testing::runApproved(host, *s, aq::testing::mailSearch(n), password, true);
    EXPECT_TRUE(done.status.ok()) << n;
    EXPECT_EQ(done.result.state, "succeeded") << n;
    return hexID(n);
  };
  const std::string idA = run(*a, 1, passwordA);
  const std::string idB = run(*b, 2, passwordB);
  // A second operation of each uses its own saved credential, without a form.
  run(*a, 3, "unused");
  run(*b, 4, "unused");
  EXPECT_EQ(mail->seen(), (std::vector<std::string>{passwordA, passwordB, passwordA, passwordB}));

  EXPECT_TRUE(platform::isRegularFile((*a)->path(idA)));
  EXPECT_FALSE(platform::isRegularFile((*b)->path(idA)));
  EXPECT_FALSE(platform::isRegularFile(root->path(idA)));
  EXPECT_FALSE((*b)->load(idA).ok());
  EXPECT_FALSE((*a)->load(idB).ok());
  // Each vault holds one slot: its own owner's.
  const std::string org = str(host.profile.Org, "id");
  for (auto [s, owner] : {std::pair{*a, ownerA}, std::pair{*b, ownerB}}) {
    const std::string slot = credentialSlot(org, owner, s->config.connection_id, 1);
    EXPECT_TRUE(platform::isRegularFile(vaultSlotPath(s->dir, slot))) << owner;
    auto names = platform::listDirectory(s->dir);
    ASSERT_TRUE(names.ok());
    int slots = 0;
    for (const std::string& n : *names) slots += n.starts_with("slot-");
    EXPECT_EQ(slots, 1) << owner;
  }
  const json::Value connections = *host.state().find("connections");
  EXPECT_EQ(str(*connections.find((*a)->config.connection_id), "owner_id"), ownerA);
  EXPECT_EQ(str(*connections.find((*b)->config.connection_id), "owner_id"), ownerB);
  const std::string all = host.everything();
  EXPECT_EQ(all.find(passwordA), std::string::npos);
  EXPECT_EQ(all.find(passwordB), std::string::npos);
}

}  // namespace
}  // namespace aq::credentials
