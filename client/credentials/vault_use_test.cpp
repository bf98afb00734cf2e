/*
 * Runs vault uses end to end with a scratch profile and vault on disk, a test server in place of
 * the service and shell scripts as the approved programs. The fixture builds one state in which a
 * use succeeds; tests then change part of it and look at the answer, the receipt and the file the
 * recording script appends to. That file is the evidence: a run adds the secret and a line feed,
 * so empty text means the recorder never ran.
 */
#include "client/credentials/vault_use.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/secure_broker.h"
#include "client/credentials/secure_input.h"
#include "client/credentials/secure_target.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/file_probe.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "client/platform/process_info.h"
#include "testing/support/host_fixtures.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace aq::credentials {
namespace {

using aq::testing::Reply;
using aq::testing::TempDir;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;

const std::string kConversation = "conv-1";
const std::string kRequestId = "0123456789abcdef0123456789abcdef";
const std::string kSecret = "vault-secret-Q7w!x";

// One character stands for one use id, and so for one receipt file: useID('1') is 32 ones.
std::string useID(char c) { return std::string(32, c); }

// A file that cannot be read gives an empty digest and does not end the test here.
std::string fileDigest(const std::string& path) {
  auto bytes = platform::readFile(path);
  return bytes.ok() ? sha256Hex(*bytes) : std::string();
}

std::string slurp(const std::string& path) {
  // A missing file reads as empty text, which lets the tests express that the program did not run
  // by comparing with an empty string.
  auto bytes = platform::readFile(path);
  return bytes.ok() ? *bytes : std::string();
}

// A profile whose secure input "src" stored kSecret into the vault's slot
// through this program, and whose operator approved operation "op1" to hand
// the slot to a recording program.
class VaultUseTest : public ::testing::Test {
 public:
  void SetUp() override {
#ifdef _WIN32
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on everything
    // built below.
    GTEST_SKIP() << "the recording programs are shell scripts";
#endif
    ASSERT_TRUE(platform::createDirectories(profile).ok());
    ASSERT_TRUE(initSecureVault(vault).ok());
    std::size_t at = 0;
    // The reader hands out at most n bytes per call and 0 at the end. With a buffer of 10, the 18
    // bytes of kSecret come as 10, 8 and then 0.
    ASSERT_TRUE(putSecureVault(vault, "slot1", [&](char* buf, std::size_t n) -> Result<std::size_t> {
                  std::size_t take = std::min(n, kSecret.size() - at);
                  std::copy_n(kSecret.data() + at, take, buf);
                  at += take;
                  return take;
                }).ok());
    auto self = platform::executablePath();
    ASSERT_TRUE(self.ok());
    // Resolved the same way as in isThisProgram, so the source target names the file that check
    // compares with.
    self_ = *platform::resolveLinks(*self);
    source.conversation_id = kConversation;
    source.title = "Store the key";
    source.purpose = "keep it in the vault";
    source.destination = "the vault";
    source.executable = self_;
    source.sha256 = selfDigest();
    // These words must equal the list in putsIntoSlot exactly, with the same vault path and slot
    // as op below.
    source.args = std::vector<std::string>{"secure-vault-put", "--vault-dir", vault, "--slot", "slot1"};
    // Policy and record get the same target because vaultUse refuses when the two differ.
    writePolicy(source);
    writeRecord(source);

    // The script copies its standard input and appends, so a second run would show as a second
    // line and not overwrite the first.
    recorder = program("record", "{ cat; echo; } >> '" + tmp.sub("received") + "'\n");
    op.conversation_id = kConversation;
    op.source_target = "src";
    op.title = "Use <the> key";
    op.purpose = "sign in";
    op.vault_directory = vault;
    op.slot = "slot1";
    op.executable = recorder;
    // The digest is taken from the script as just written; changing the script later without
    // updating it makes validation refuse.
    op.sha256 = fileDigest(recorder);
    op.args = std::vector<std::string>{"--flag"};
    writeOperations({{"op1", op}});

    // reset() restores from this copy, so it is taken once both values are complete.
    original_ = {source, op};
    serviceSays("completed");
    broker = std::make_shared<secureBroker>(aq::testing::agentClientFor(service.url()), profile,
                                            Secret(std::string(43, 'a')), systemClock());
  }

  // Back to the state SetUp made.
  void reset() {
    // Only the policy, record, operations, script and service answer are restored. Receipts and
    // received output stay, so a test that loops must pick a new use id for each round.
    source = original_.first;
    op = original_.second;
    writePolicy(source);
    writeRecord(source);
    writeOperations({{"op1", op}});
    // The text must match the one from SetUp byte for byte, or op.sha256 would no longer fit the
    // script.
    writeFileOrDie(recorder, "#!/bin/sh\n{ cat; echo; } >> '" + tmp.sub("received") + "'\n");
    serviceSays("completed");
  }

  // Hashing the test program itself takes a while; once is enough.
  static const std::string& selfDigest() {
    static const std::string digest = [] {
      auto self = platform::executablePath();
      return fileDigest(*platform::resolveLinks(*self));
    }();
    return digest;
  }

  std::string program(const std::string& name, const std::string& body) {
    std::string path = tmp.sub(name);
    // The file also needs its execute permission, set below, because the approved program is
    // started directly.
    writeFileOrDie(path, "#!/bin/sh\n" + body);
#ifndef _WIN32
    ::chmod(path.c_str(), 0700);
#endif
    return path;
  }
  void writePolicy(const secureTarget& target) {
    // The key is the id that op.source_target and the record's target_id name, so all three have
    // to change together.
    std::map<std::string, secureTarget> policy{{"src", target}};
    writeFileOrDie(platform::joinPath(profile, kSecureTargetsFile), json::encode(policy));
  }
  void writeRecord(const secureTarget& target, const std::string& result = "completed") {
    secureLocal record;
    record.id = kRequestId;
    record.target_id = "src";
    record.server = aq::testing::agentClientFor(service.url()).serverURL();
    record.target = target;
    record.expires = "2200-01-01T00:00:00Z";
    record.attempted = true;
    record.result = result;
    // vaultUse also refuses a completed record that was not reported.
    record.reported = true;
    // A failing ASSERT only leaves this helper; the calling test goes on.
    ASSERT_TRUE(saveSecureRecord(secureRecordPath(profile, kRequestId), record).ok());
  }
  void writeOperations(const std::map<std::string, secureVaultOperation>& ops) {
    writeFileOrDie(platform::joinPath(profile, kVaultOperationsFile), json::encode(ops));
  }
  void serviceSays(const std::string& state) {
    // Cases call this again after SetUp to change the answer, so the latest registration for the
    // path has to win.
    service.on("GET", "/v1/secure-inputs/" + kRequestId, [state](const auto&) {
      return Reply::json(200, "{\"id\":\"" + kRequestId + "\",\"conversation_id\":\"" + kConversation +
                                  "\",\"state\":\"" + state + "\",\"broker_verified\":true}");
    });
  }
  Result<std::string> use(const std::string& useId, const std::string& opId = "op1") {
    return broker->vaultUse(opId, useId, kRequestId, kConversation);
  }
  // A refusal has to show three things: the fixed error, no receipt, so the use id stays unspent,
  // and no output from the recorder.
  void expectRefused(const std::string& useId, const std::string& what) {
    auto r = use(useId);
    ASSERT_FALSE(r.ok()) << what << " answered " << *r;
    EXPECT_TRUE(r.error().is(kErrSecureInputUnavailable)) << what;
    EXPECT_FALSE(platform::linkStatus(vaultUseReceiptPath(profile, useId)).ok()) << what << ": a receipt was left";
    // The output file is shared by all the cases of a test, so a run that an earlier case let
    // through would show here too.
    EXPECT_EQ(slurp(tmp.sub("received")), "") << what << ": the program ran";
  }

  // Members are initialised in this order: profile and vault need tmp, and broker comes after
  // service so that it is destroyed before the server it talks to.
  TempDir tmp;
  std::string profile = tmp.sub("profile");
  std::string vault = tmp.sub("vault");
  std::string self_;
  std::string recorder;
  secureTarget source;
  secureVaultOperation op;
  TestServer service;
  std::shared_ptr<secureBroker> broker;
  std::pair<secureTarget, secureVaultOperation> original_;
};

TEST_F(VaultUseTest, OneUseRunsTheProgramOnceWithTheSecretAndAReplayAnswersFromTheReceipt) {
  auto first = use(useID('1'));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "completed");
  // Exactly one copy of the secret shows both that it arrived on standard input and that the
  // program ran once.
  EXPECT_EQ(slurp(tmp.sub("received")), kSecret + "\n");
  secureVaultUseReceipt receipt;
  ASSERT_TRUE(loadJSON(vaultUseReceiptPath(profile, useID('1')), 4096, receipt).ok());
  EXPECT_EQ(receipt.state, "completed");
  EXPECT_EQ(receipt.operation_id, "op1");
  EXPECT_EQ(receipt.request_id, kRequestId);
  EXPECT_EQ(receipt.fingerprint, vaultUseFingerprint(op, kRequestId));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(receipt.fingerprint.size(), 64u);

  // Through the route: the same use again answers from the receipt.
  LoopbackRequest req;
  req.method = "POST";
  req.path = "/v1/vault-use";
  req.body = "{\"operation_id\":\"op1\",\"use_id\":\"" + useID('1') + "\",\"request_id\":\"" + kRequestId +
             "\",\"conversation_id\":\"conv-1\"}";
  LoopbackResponse res = broker->route(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"state\":\"completed\",\"use_id\":\"" + useID('1') + "\"}\n");
  // The output has not grown, so the answer came from the receipt and not from a second run.
  EXPECT_EQ(slurp(tmp.sub("received")), kSecret + "\n");

  // The same use id for another operation, even an identical one, fails.
  writeOperations({{"op1", op}, {"op2", op}});
  // Both operations have the same fingerprint, as it covers the content and the request but not
  // the operation id. The comparison of operation_id in storedUse is what refuses here.
  EXPECT_FALSE(use(useID('1'), "op2").ok());
  // An operation changed in any field no longer matches the receipt.
  op.args = std::vector<std::string>{"--other"};
  writeOperations({{"op1", op}});
  // The operation id matches again this time, so the changed args are caught through the
  // fingerprint.
  EXPECT_FALSE(use(useID('1')).ok());
  EXPECT_EQ(slurp(tmp.sub("received")), kSecret + "\n");

  // Nothing the caller or the files outside the vault hold shows the secret.
  auto names = platform::listDirectory(profile);
  ASSERT_TRUE(names.ok());
  for (const std::string& name : *names) {
    // The recorder's output lies beside the profile and not in it, so its copy of the secret does
    // not disturb this search.
    EXPECT_EQ(slurp(platform::joinPath(profile, name)).find(kSecret), std::string::npos) << name;
  }
  for (const auto& r : service.requests()) EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  EXPECT_EQ(res.body.find(kSecret), std::string::npos);
}

TEST_F(VaultUseTest, AReceiptLeftBeforeTheRunIsFinalUnknownAndNothingRuns) {
  // As a process killed between saving the receipt and starting the program
  // leaves it.
  secureVaultUseReceipt left{useID('2'), kConversation, kRequestId, "op1", vaultUseFingerprint(op, kRequestId),
                             "unknown"};
  // This is the receipt vaultUse itself would write, with the same fingerprint, so storedUse
  // accepts it and answers with its state.
  ASSERT_TRUE(saveJSON(vaultUseReceiptPath(profile, useID('2')), left).ok());
  EXPECT_EQ(*use(useID('2')), "unknown");
  // Asked twice to show that a replay leaves the stored state as it is.
  EXPECT_EQ(*use(useID('2')), "unknown");
  EXPECT_EQ(slurp(tmp.sub("received")), "");
}

TEST_F(VaultUseTest, AProcessKilledAfterTheReceiptLeavesUnknownAndNothingEverRuns) {
#ifdef _WIN32
  GTEST_SKIP() << "the kill is a forked child's SIGKILL";
#else
  // The use runs in a forked child that SIGKILLs itself once the receipt is
  // on disk and before the program starts; its locks go with it.
  vaultUseOptions dieThere;
  dieThere.receiptSaved = [] { ::raise(SIGKILL); };
  // The fast style forks at the EXPECT_EXIT line, so the child shares this test's scratch
  // directory. The threadsafe style would start the test afresh, with a directory of its own, and
  // the receipt would not be found here.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child's receipt is on disk and outlives it, while the broker in this process is untouched
  // and can serve the replays.
  EXPECT_EXIT((void)broker->vaultUse("op1", useID('5'), kRequestId, kConversation, dieThere),
              ::testing::KilledBySignal(SIGKILL), "");
  secureVaultUseReceipt left;
  ASSERT_TRUE(loadJSON(vaultUseReceiptPath(profile, useID('5')), 4096, left).ok());
  EXPECT_EQ(left.state, "unknown");
  EXPECT_EQ(left.fingerprint, vaultUseFingerprint(op, kRequestId));
  EXPECT_EQ(slurp(tmp.sub("received")), "");
  // The replay answers from the receipt, twice, and the program never runs.
  EXPECT_EQ(*use(useID('5')), "unknown");
  EXPECT_EQ(*use(useID('5')), "unknown");
  EXPECT_EQ(slurp(tmp.sub("received")), "");
  // Another use id still runs, so the killed use held nothing.
  EXPECT_EQ(*use(useID('6')), "completed");
  EXPECT_EQ(slurp(tmp.sub("received")), kSecret + "\n");
#endif
}

TEST_F(VaultUseTest, AFailedProgramLeavesUnknownAndIsNeverRunAgain) {
  std::string counter = tmp.sub("runs");
  // The script reads all its input before it exits with 3, so what fails is the exit status and
  // not the delivery of the secret. Each run adds one line to the counter.
  op.executable = program("fail", "cat > /dev/null; echo run >> '" + counter + "'; exit 3\n");
  // The digest has to follow the new executable; with the old one, validation would refuse before
  // any run.
  op.sha256 = fileDigest(op.executable);
  writeOperations({{"op1", op}});
  EXPECT_EQ(*use(useID('3')), "unknown");
  EXPECT_EQ(*use(useID('3')), "unknown");
  // Two uses but a single line: the second was answered from the receipt.
  EXPECT_EQ(slurp(counter), "run\n");
}

TEST_F(VaultUseTest, EveryCheckRefusesBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    // The function gets the fixture as an argument and changes it after reset() has restored the
    // working state.
    std::function<void(VaultUseTest&)> spoil;
  };
  const Case cases[] = {
      {"another conversation",
       [](VaultUseTest& t) {
         t.op.conversation_id = "conv-2";
         t.writeOperations({{"op1", t.op}});
       }},
      {"an empty title",
       [](VaultUseTest& t) {
         t.op.title = "";
         t.writeOperations({{"op1", t.op}});
       }},
      {"a slot outside the pattern",
       [](VaultUseTest& t) {
         t.op.slot = "../x";
         t.writeOperations({{"op1", t.op}});
       }},
      {"submitted on the service", [](VaultUseTest& t) { t.serviceSays("submitted"); }},
      {"cancelled on the service", [](VaultUseTest& t) { t.serviceSays("cancelled"); }},
      {"a local result of failed", [](VaultUseTest& t) { t.writeRecord(t.source, "failed"); }},
      {"an extra flag",
       [](VaultUseTest& t) {
         // Policy and record both receive the changed target, here and in the next cases that
         // alter the source. They still agree with each other, so the refusal has to come from the
         // check of the changed field itself.
         t.source.args->push_back("--force");
         t.writePolicy(t.source);
         t.writeRecord(t.source);
       }},
      {"another slot",
       [](VaultUseTest& t) {
         (*t.source.args)[4] = "slot2";
         t.writePolicy(t.source);
         t.writeRecord(t.source);
       }},
      {"another vault",
       [](VaultUseTest& t) {
         (*t.source.args)[2] = t.tmp.sub("vault2");
         t.writePolicy(t.source);
         t.writeRecord(t.source);
       }},
      {"the secret in a variable",
       [](VaultUseTest& t) {
         t.source.env_name = "SECRET";
         t.writePolicy(t.source);
         t.writeRecord(t.source);
       }},
      {"direct use by the current human",
       [](VaultUseTest& t) {
         t.source.allow_current_human_direct = true;
         t.writePolicy(t.source);
         t.writeRecord(t.source);
       }},
      {"the policy edited after the input",
       [](VaultUseTest& t) {
         // Only the policy changes here while the record keeps the old target, so the two
         // disagree; a new title is enough.
         secureTarget edited = t.source;
         edited.title = "A new title";
         t.writePolicy(edited);
       }},
      {"another program storing the slot",
       [](VaultUseTest& t) {
         std::string other = t.program("put", "exit 0\n");
         t.source.executable = other;
         // The digest fits the other script and the words are unchanged, so what is wrong is only
         // which program it is.
         t.source.sha256 = fileDigest(other);
         t.writePolicy(t.source);
         t.writeRecord(t.source);
       }},
      {"the approved program changed",
       [](VaultUseTest& t) { writeFileOrDie(t.recorder, "#!/bin/sh\ncat > /dev/null\n"); }},
      {"101 operations",
       [](VaultUseTest& t) {
         std::map<std::string, secureVaultOperation> many;
         // The names run from op0 to op100, so the requested op1 is among them and the refusal is
         // not for a missing operation.
         for (int i = 0; i < 101; ++i) many["op" + std::to_string(i)] = t.op;
         t.writeOperations(many);
       }},
      {"an operations file over 65,536 bytes",
       [](VaultUseTest& t) {
         // The purpose alone fills the 65,536 bytes allowed, so the names and other fields around
         // it push the file over the limit.
         t.op.purpose = std::string(65536, 'p');
         t.writeOperations({{"op1", t.op}});
       }},
#ifndef _WIN32
      {"an operations file that is a link",
       [](VaultUseTest& t) {
         std::string real = t.tmp.sub("ops.json");
         // The link leads to a file with valid content, so the link itself is the only reason to
         // refuse.
         writeFileOrDie(real, json::encode(std::map<std::string, secureVaultOperation>{{"op1", t.op}}));
         std::string path = platform::joinPath(t.profile, kVaultOperationsFile);
         // The regular file has to go first, because symlink fails when the path already exists.
         ASSERT_TRUE(platform::removeFile(path).ok());
         ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
       }},
#endif
  };
  char id = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.spoil(*this);
    // The id moves on with each case, a for the first and b for the second, so no case can meet a
    // receipt belonging to another.
    expectRefused(useID(id++), c.name);
  }
}

TEST_F(VaultUseTest, AStoredReceiptOfAnotherShapeFails) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Everything fits the use except the state failed, which vaultUse never writes.
  secureVaultUseReceipt good{useID('4'), kConversation, kRequestId, "op1", vaultUseFingerprint(op, kRequestId),
                             "failed"};
  const Case cases[] = {
      {"state failed", json::encode(good)},
      {"4,097 bytes", [&] {
         // A braced list is evaluated from left to right, so the first case has already been
         // encoded with failed when this line changes good.
         good.state = "unknown";
         std::string text = json::encode(good);
         // Padded to one byte over the 4,096 allowed. Trailing spaces are legal in JSON, so the
         // length is the only thing wrong.
         return text + std::string(4097 - text.size(), ' ');
       }()},
      {"another request", [&] {
         secureVaultUseReceipt other = good;
         other.state = "unknown";
         other.request_id = useID('9');
         return json::encode(other);
       }()},
  };
  for (const Case& c : cases) {
    writeFileOrDie(vaultUseReceiptPath(profile, useID('4')), c.text);
    // A receipt that does not fit gives an error, not the answer unknown, and must not be taken
    // for an unused id.
    EXPECT_FALSE(use(useID('4')).ok()) << c.name;
  }
  EXPECT_EQ(slurp(tmp.sub("received")), "");
}

TEST_F(VaultUseTest, TheListingShowsOnlyTheConversationsCompleteOperations) {
  secureVaultOperation other = op;
  other.conversation_id = "conv-2";
  secureVaultOperation untitled = op;
  untitled.title = "";
  // Only op1 qualifies: the others belong to another conversation, lack a title or, in the last
  // entry, have a space in the id.
  writeOperations({{"op1", op}, {"a-other", other}, {"b-untitled", untitled}, {"bad id", op}});
  LoopbackRequest req;
  req.method = "GET";
  req.path = "/v1/vault-operations";
  req.query = "conversation_id=conv-1";
  EXPECT_EQ(broker->route(req).body,
            "{\"items\":[{\"operation_id\":\"op1\",\"purpose\":\"sign in\",\"title\":\"Use \\u003cthe\\u003e "
            "key\"}]}\n");
  writeFileOrDie(platform::joinPath(profile, kVaultOperationsFile), "null");
  EXPECT_EQ(broker->route(req).body, "{\"items\":[]}\n");
  // Two JSON documents in one file are an error; the first is not used on its own.
  writeFileOrDie(platform::joinPath(profile, kVaultOperationsFile), "{} {}");
  EXPECT_EQ(broker->route(req).status, 400);
}

}  // namespace
}  // namespace aq::credentials
