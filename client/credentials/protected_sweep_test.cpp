#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "client/core/fixed_errors.h"
#include "client/credentials/protected_engine.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/manual_clock.h"
#include "testing/support/protected_host.h"
#include "testing/support/protected_owner_fixtures.h"

namespace aq::credentials {
namespace {

using aq::testing::hexID;
using aq::testing::kProtectedOwnerID;
using aq::testing::LocalService;
using aq::testing::mailSearch;
using aq::testing::ProtectedHost;
using aq::testing::ProtectedHostOptions;
using aq::testing::str;
using namespace std::chrono_literals;

const std::string kConversation = "44444444444444444444444444444444";

class SweepTest : public ::testing::Test {
 protected:
  explicit SweepTest(bool multi = false)
      : host(svc.url(), svc.createInvitation(), options(multi)),
        clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
    root = makeRoot();
  }
  static ProtectedHostOptions options(bool multi) {
    ProtectedHostOptions o;
    o.multiUser = multi;
    return o;
  }
  // A service as a (re)started broker makes it.
  std::unique_ptr<credentialService> makeRoot() {
    auto s = host.service(mail);
    s->clock = &clock;
    return s;
  }
  // Begins an operation that waits for its owner with a form and its key.
  std::string begun(credentialService& s, int n) {
    auto r = s.begin(mailSearch(n));
    EXPECT_TRUE(r.status.ok()) << n;
    EXPECT_FALSE(r.result.credential_request_id.empty()) << n;
    return hexID(n);
  }
  static bool hasKey(const json::Value& journal) { return journal.find("private_key") != nullptr; }
  json::Value journalIn(const credentialService& s, const std::string& id) {
    auto text = platform::readFile(s.path(id));
    if (!text.ok()) return json::Value();
    auto v = json::parse(*text);
    return v.ok() ? *v : json::Value();
  }
  std::string org() const { return str(host.profile.Org, "id"); }
  // Puts a sealed value in the slot of the connection's credential version.
  void putSlot(const credentialService& s, const std::string& connection, int64_t version) {
    const std::string slot = credentialSlot(org(), s.config.owner_id, connection, version);
    std::string value = "{\"username\":\"u\",\"password\":\"p\",\"save_connection\":true}";
    bool given = false;
    ASSERT_TRUE(putSecureVault(s.config.vault_directory, slot, [&](char* buf, std::size_t n) -> Result<std::size_t> {
                  if (given) return std::size_t{0};
                  given = true;
                  value.copy(buf, std::min(n, value.size()));
                  return std::min(n, value.size());
                }).ok());
  }
  bool slotThere(const credentialService& s, const std::string& connection, int64_t version) const {
    return platform::isRegularFile(
        vaultSlotPath(s.config.vault_directory, credentialSlot(org(), s.config.owner_id, connection, version)));
  }
  // A connection as the service lists it.
  void putConnection(const credentialService& s, const std::string& id, int64_t keyVersion, const std::string& state,
                     int64_t credentialVersion, const std::string& cleanup = "") {
    authorization::Connection k;
    k.ID = id;
    k.OrgID = org();
    k.OwnerID = s.config.owner_id;
    k.HostID = s.config.host_id;
    k.ConversationID = s.config.conversation_id;
    k.KeyVersion = keyVersion;
    k.State = state;
    k.CredentialVersion = credentialVersion;
    k.CleanupState = cleanup;
    json::Value body = json::toJSON(k);
    ASSERT_FALSE(host.control("POST", "/_emulator/credential-connections", &body).isNull());
  }
  std::vector<json::Value> cleanupReports() {
    std::vector<json::Value> out;
    const json::Value state = host.state();
    for (const json::Value& r : state.find("connection_reports")->items()) {
      if (str(*r.find("body"), "state") == "cleanup_confirmed") out.push_back(r);
    }
    return out;
  }

  LocalService svc;
  ProtectedHost host;
  aq::testing::ManualClock clock;
  std::shared_ptr<aq::testing::RecordingMail> mail = std::make_shared<aq::testing::RecordingMail>();
  std::unique_ptr<credentialService> root;
};

TEST_F(SweepTest, AnExpiredFormLosesItsKeyAtExpiryAndAnUnattemptedOperationEndsCancelled) {
  const std::string waiting = begun(*root, 1);
  const std::string attempted = begun(*root, 2);
  // The second one's credential was claimed (or about to be): its state is
  // the engine's to keep.
  auto record = root->load(attempted);
  ASSERT_TRUE(record.ok());
  record->credential_attempted = true;
  record->state = "unknown";
  ASSERT_TRUE(root->save(*record).ok());

  clock.advance(539s);
  root->sweep(nullptr);
  EXPECT_TRUE(hasKey(host.journal(waiting))) << "one second before expiry";
  EXPECT_EQ(str(host.journal(waiting), "state"), "awaiting_authorization");
  EXPECT_TRUE(hasKey(host.journal(attempted)));

  clock.advance(1s);
  // The scrub alone, without the step that would also retire the form.
  root->scrubExpiredJournalKey(waiting);
  root->scrubExpiredJournalKey(attempted);
  EXPECT_FALSE(hasKey(host.journal(waiting)));
  EXPECT_EQ(str(host.journal(waiting), "state"), "cancelled");
  EXPECT_EQ(host.journal(waiting).find("result_code"), nullptr);
  EXPECT_FALSE(hasKey(host.journal(attempted)));
  EXPECT_EQ(str(host.journal(attempted), "state"), "unknown");
  EXPECT_TRUE(host.journal(attempted).find("credential_attempted")->asBool());

  // A record already without a key is left as it is.
  auto before = platform::readFile(root->path(waiting));
  root->sweep(nullptr);
  EXPECT_EQ(platform::readFile(root->path(waiting)).value(), before.value());
}

TEST_F(SweepTest, TheScrubRefusesJournalsItCannotTrust) {
  const std::string id = begun(*root, 3);
  clock.advance(600s);
  {
    MutexLock lock(root->mu);
    EXPECT_FALSE(root->scrubJournalKeyLocked("0000000000000000000000000000000A", false).ok());
    EXPECT_FALSE(root->scrubJournalKeyLocked(hexID(99), false).ok()) << "no such journal";
  }
  const std::string file = root->path(id);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  {
    MutexLock lock(root->mu);
    EXPECT_FALSE(root->scrubJournalKeyLocked(id, false).ok()) << "open to others";
  }
  EXPECT_TRUE(hasKey(host.journal(id)));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Stored under another name than its own id.
  const std::string other = root->path(hexID(4));
  ASSERT_EQ(::rename(file.c_str(), other.c_str()), 0);
  {
    MutexLock lock(root->mu);
    EXPECT_FALSE(root->scrubJournalKeyLocked(hexID(4), false).ok());
  }
  ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
  MutexLock lock(root->mu);
  EXPECT_TRUE(root->scrubJournalKeyLocked(id, false).ok());
  EXPECT_FALSE(hasKey(host.journal(id)));
}

TEST_F(SweepTest, AConfigurationChangeOnDiskErasesEveryKeyButAnUnreadableOneErasesNone) {
  const std::string a = begun(*root, 5), b = begun(*root, 6);
  const std::string file = host.dir + "/" + kCredentialHostFile;
  auto original = platform::readFile(file);
  ASSERT_TRUE(original.ok());
  aq::testing::writeFileOrDie(file, "{not json");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  root->sweep(nullptr);
  EXPECT_TRUE(hasKey(host.journal(a)));
  EXPECT_TRUE(hasKey(host.journal(b)));

  aq::testing::writeFileOrDie(file, *original);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  aq::testing::rewriteHostConfig(host, [](credentialHostConfig& c) { c.alias = "renamed mail"; }, false);
  root->sweep(nullptr);
  for (const std::string& id : {a, b}) {
    EXPECT_FALSE(hasKey(host.journal(id))) << id;
    EXPECT_EQ(str(host.journal(id), "state"), "cancelled") << id;
  }
}

// The connection pass on a single-user host: older credential versions go
// while the connection is active; a revocation takes every version, every
// key and every credential held in memory, and is confirmed only once all of
// that succeeded.
TEST_F(SweepTest, ConnectionCleanUpDeletesSupersededAndRevokedSlotsThenConfirms) {
  const std::string id = begun(*root, 7);
  const std::string own = host.config.connection_id;
  for (int64_t v = 1; v <= 3; ++v) putSlot(*root, own, v);
  putConnection(*root, own, 1, "active", 3);
  // A connection the service lists that is not this service's own is never
  // touched, revoked or not.
  const std::string stranger = hexID(77);
  putSlot(*root, stranger, 1);
  putConnection(*root, stranger, 1, "revoked", 1, "pending");

  root->sweep(nullptr);
  EXPECT_FALSE(slotThere(*root, own, 1));
  EXPECT_FALSE(slotThere(*root, own, 2));
  EXPECT_TRUE(slotThere(*root, own, 3)) << "the current version stays";
  EXPECT_TRUE(slotThere(*root, stranger, 1));
  EXPECT_TRUE(hasKey(host.journal(id))) << "an active connection keeps the journal's keys";
  EXPECT_TRUE(cleanupReports().empty());

  ASSERT_FALSE(host.control("POST", "/_emulator/credential-connections/" + own + "/revoke", nullptr).isNull());
  {
    MutexLock lock(root->mu);
    root->ephemeral[hexID(50)] = Secret(std::string("held-in-memory"));
  }
  // A slot that cannot be deleted withholds the confirmation; the rest of
  // the clean-up still happens.
  const std::string slot3 = vaultSlotPath(host.vault, credentialSlot(org(), host.config.owner_id, own, 3));
  ASSERT_TRUE(platform::removeFile(slot3).ok());
  ASSERT_EQ(::mkdir(slot3.c_str(), 0700), 0);
  root->sweep(nullptr);
  {
    MutexLock lock(root->mu);
    EXPECT_TRUE(root->ephemeral.empty());
  }
  EXPECT_FALSE(hasKey(host.journal(id)));
  EXPECT_EQ(str(host.journal(id), "state"), "cancelled");
  EXPECT_TRUE(cleanupReports().empty());
  EXPECT_EQ(str(*host.state().find("connections")->find(own), "cleanup_state"), "pending");

  ASSERT_EQ(::rmdir(slot3.c_str()), 0);
  putSlot(*root, own, 3);
  root->sweep(nullptr);
  EXPECT_FALSE(slotThere(*root, own, 3));
  auto reports = cleanupReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(str(reports[0], "connection_id"), own);
  EXPECT_EQ(reports[0].find("body")->find("expected_version")->asInt64(), 3);
  EXPECT_EQ(str(*host.state().find("connections")->find(own), "cleanup_state"), "confirmed");
  // Confirmed: later sweeps say nothing more.
  root->sweep(nullptr);
  EXPECT_EQ(cleanupReports().size(), 1u);
  EXPECT_TRUE(slotThere(*root, stranger, 1));
}

TEST_F(SweepTest, AnInterruptedSweepStopsBetweenRecordsAndSkipsTheConnectionPass) {
  const std::string a = begun(*root, 8), b = begun(*root, 9), c = begun(*root, 10);
  clock.advance(541s);
  svc.clearRequests();
  auto cancel = std::make_shared<CancelToken>();
  cancel->cancel();
  root->sweep(cancel);
  // The first record in name order was scrubbed before the shutdown was
  // seen; nothing after it ran.
  EXPECT_FALSE(hasKey(host.journal(a)));
  EXPECT_TRUE(hasKey(host.journal(b)));
  EXPECT_TRUE(hasKey(host.journal(c)));
  EXPECT_EQ(svc.requestCount("GET", "/v1/credential-connections"), 0u);
  EXPECT_EQ(svc.requestCount("GET", "/v1/authorization-requests/" + a), 0u);

  root->sweep(nullptr);
  EXPECT_FALSE(hasKey(host.journal(b)));
  EXPECT_FALSE(hasKey(host.journal(c)));
  EXPECT_EQ(svc.requestCount("GET", "/v1/credential-connections"), 1u);
}

class MultiUserSweepTest : public SweepTest {
 protected:
  MultiUserSweepTest() : SweepTest(true) {}
  credentialService* child(credentialService& r, const std::string& owner, const std::string& conversation) {
    auto s = r.forProvider(owner, conversation, "imap");
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }
};

TEST_F(MultiUserSweepTest, MaintenanceSweepsEachOwnerButNeverTheRoot) {
  credentialService* owner = child(*root, kProtectedOwnerID, kConversation);
  ASSERT_NE(owner, nullptr);
  const std::string id = begun(*owner, 11);
  // A link named like an owner directory is not followed.
  ASSERT_EQ(::symlink("nowhere", (host.dir + "/owner-dangling").c_str()), 0);
  svc.clearRequests();
  clock.advance(540s);
  root->maintain(nullptr);
  EXPECT_FALSE(hasKey(journalIn(*owner, id)));
  EXPECT_EQ(str(journalIn(*owner, id), "state"), "cancelled");
  EXPECT_EQ(svc.requestCount("GET", "/v1/credential-connections"), 1u) << "one owner, one connection pass";
}

TEST_F(MultiUserSweepTest, AChangedConfigurationStopsOwnerSweepsUntilTheBrokerRestarts) {
  credentialService* owner = child(*root, kProtectedOwnerID, kConversation);
  ASSERT_NE(owner, nullptr);
  const std::string id = begun(*owner, 12);
  const std::string journalFile = owner->path(id);
  auto keyed = [&] {
    auto text = platform::readFile(journalFile);
    return text.ok() && hasKey(json::parse(*text).value());
  };
  aq::testing::rewriteHostConfig(host, [](credentialHostConfig& c) { c.alias = "renamed"; }, false);
  clock.advance(600s);  // even an expired form
  svc.clearRequests();
  root->maintain(nullptr);
  EXPECT_TRUE(keyed());
  EXPECT_TRUE(svc.lastRequests().empty());

  // After a restart the old configuration's records lose their keys, expired
  // or not.
  clock.advance(-600s);
  root = makeRoot();  // the old children go with the old root
  root->maintain(nullptr);
  EXPECT_FALSE(keyed());
  EXPECT_EQ(str(json::parse(platform::readFile(journalFile).value()).value(), "state"), "cancelled");
}

TEST_F(MultiUserSweepTest, AnOwnerRecordThatDoesNotNameItsDirectoryIsSkipped) {
  const std::string conversationB = "55555555555555555555555555555555";
  credentialService* a = child(*root, kProtectedOwnerID, kConversation);
  credentialService* b = child(*root, kProtectedOwnerID, conversationB);
  ASSERT_TRUE(a && b);
  const std::string idA = begun(*a, 13), idB = begun(*b, 14);
  const std::string dirA = a->dir, dirB = b->dir;
  // A's directory moves to a name its record does not hash to; B's record
  // loses its provider, which still reads as mail.
  const std::string moved = host.dir + "/owner-" + std::string(32, 'f');
  ASSERT_EQ(::rename(dirA.c_str(), moved.c_str()), 0);
  aq::testing::writeFileOrDie(dirB + "/owner.json", "{\"owner_id\":\"" + std::string(kProtectedOwnerID) +
                                                        "\",\"conversation_id\":\"" + conversationB + "\"}");
  ASSERT_EQ(::chmod((dirB + "/owner.json").c_str(), 0600), 0);

  clock.advance(540s);
  auto restarted = makeRoot();
  restarted->maintain(nullptr);
  auto journal = [](const std::string& dir, const std::string& id) {
    auto text = platform::readFile(dir + "/authorization-" + id + ".json");
    return text.ok() ? json::parse(*text).value() : json::Value();
  };
  EXPECT_TRUE(hasKey(journal(moved, idA)));
  EXPECT_FALSE(hasKey(journal(dirB, idB)));
  EXPECT_EQ(restarted->children.size(), 1u);

  // An owner record open to others is not trusted either.
  ASSERT_EQ(::rename(moved.c_str(), dirA.c_str()), 0);
  ASSERT_EQ(::chmod((dirA + "/owner.json").c_str(), 0644), 0);
  restarted = makeRoot();
  restarted->maintain(nullptr);
  EXPECT_TRUE(hasKey(journal(dirA, idA)));
  ASSERT_EQ(::chmod((dirA + "/owner.json").c_str(), 0600), 0);
  restarted->maintain(nullptr);
  EXPECT_FALSE(hasKey(journal(dirA, idA)));
}

// A child also cleans up its owner's connections of older host keys, which
// carry the ids derived with those key versions.
TEST_F(MultiUserSweepTest, AChildCleansUpItsOwnersConnectionsOfOlderKeyVersions) {
  credentialService* owner = child(*root, kProtectedOwnerID, kConversation);
  ASSERT_NE(owner, nullptr);
  const std::string& hostID = host.config.host_id;
  const std::string older = multiUserConnection(hostID, kProtectedOwnerID, kConversation, 0, "imap");
  const std::string oddOne = hexID(88);  // an older key version, but not an id we derive
  for (int64_t v = 1; v <= 2; ++v) putSlot(*owner, older, v);
  putSlot(*owner, oddOne, 1);
  putSlot(*owner, owner->config.connection_id, 1);
  putConnection(*owner, older, 0, "revoked", 2, "pending");
  putConnection(*owner, oddOne, 0, "revoked", 1, "pending");
  putConnection(*owner, owner->config.connection_id, 1, "active", 1);

  root->maintain(nullptr);
  EXPECT_FALSE(slotThere(*owner, older, 1));
  EXPECT_FALSE(slotThere(*owner, older, 2));
  EXPECT_TRUE(slotThere(*owner, oddOne, 1));
  EXPECT_TRUE(slotThere(*owner, owner->config.connection_id, 1));
  auto reports = cleanupReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(str(reports[0], "connection_id"), older);
}

}  // namespace
}  // namespace aq::credentials
