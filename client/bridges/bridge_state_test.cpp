/*
 * Drives CodexLedger through real files in a scratch directory, so what is checked is what a
 * restart finds on disk. A typical test opens a ledger to lay down the directories, changes files
 * there as a crash, an older form or a changed setup would, then opens again and checks the error
 * or the reloaded state. The fixture's profile and directory are shared by its helpers, so a
 * change to either one counts from the next open. Opening checks the ledger and the state
 * directories before the primary state, which decides the error a test has to expect.
 */
#include "client/bridges/bridge_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "client/base/failure_codes.h"
#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq::bridges {
namespace {

constexpr const char* kPrimary = "conv-primary";
constexpr const char* kOther = "conv-other";

// A file that cannot be opened reads as empty text, so existence has to be checked with exists().
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any error of linkType counts as absent here, not just not-found.
bool exists(const std::string& path) { return platform::linkType(path).ok(); }

// Checks both layers that reconciliationError puts together: the coded error outside and the
// identity inside. Other refusals, such as kErrInvalidReceipt, do not pass.
bool isReconciliation(const Error& err) {
  return failureCode(err) == std::string(kCodeDeliveryReconciliationRequired) && err.is(kErrReconciliation);
}

// The claims and receipts in these tests depend on the id alone; the body is there to be valid
// JSON when a pending batch is saved.
CodexBridgeMessage message(std::string id, std::string conversation = kPrimary) {
  CodexBridgeMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation);
  m.body = json::RawJSON{"{\"text\":\"hi\"}"};
  return m;
}

// GoogleTest builds a new fixture for each test, so no state, claim or receipt passes from one
// test to the next.
class BridgeStateTest : public ::testing::Test {
 protected:
  // The user's "id" is what ends up as User in state.json and identity.json; without it opening is
  // refused.
  void SetUp() override {
    profile_.ServerURL = "https://service.example";
    profile_.Token = "t";
    profile_.User = json::Value::object();
    profile_.User.set("id", json::Value("agent-1"));
  }

  // ConversationIDs stays empty, so the explicit list is the primary conversation alone and the
  // saved conversation_ids is ["conv-primary"].
  CodexBridgeOptions options(std::string conversation = kPrimary) const {
    CodexBridgeOptions o;
    o.Workspace = "/work/space";
    o.Conversation = std::move(conversation);
    o.Sandbox = "workspace-write";
    o.ConversationScope = "explicit";
    return o;
  }

  // Makes a new client from profile_ on each call, so a test can edit the profile between two
  // opens. The check is an EXPECT because ASSERT needs a function returning void.
  Result<CodexLedger> open(const CodexBridgeOptions& o, StatusWriter w = {}) {
    Result<Client> c = Client::make(profile_);
    EXPECT_TRUE(c.ok());
    return CodexLedger::open(c.value(), dir_->path(), std::move(w), o);
  }
  Result<CodexLedger> open() { return open(options()); }

  // Works out the path from the conversation's key instead of asking a ledger, so tests can reach
  // a directory whose ledger was refused or never opened.
  std::string stateDir(const std::string& conversation = kPrimary) const {
    return dir_->sub("codex-bridge/" + codexMessageKey(conversation));
  }
  std::string statePath(const std::string& conversation = kPrimary) const {
    return stateDir(conversation) + "/state.json";
  }
  std::string ledger(const std::string& name) const { return dir_->sub("codex-ledger/" + name); }

  // Writes a state of conversation (through a bridge of its own) with a pending batch.
  void writeState(const std::string& conversation, int64_t cursor, std::optional<CodexBridgePending> pending) {
    // Opening first creates the directory and a valid state; save() then writes whatever pending
    // batch is given. A failed ASSERT leaves this helper only, and the calling test goes on.
    Result<CodexLedger> b = open(options(conversation));
    ASSERT_TRUE(b.ok()) << b.error().message();
    b.value().state().cursor = cursor;
    b.value().state().pending = std::move(pending);
    ASSERT_TRUE(b.value().save().ok());
  }

  // Builds a batch of one with its single and list fields in agreement. The default event 5 lies
  // past the cursor 0 that the tests use with it, as a pending event must. The process fields stay
  // 0, so there is no recorded Codex process for a later open to deal with.
  static CodexBridgePending pending(std::string phase, std::string id = "m1", int64_t event = 5) {
    CodexBridgePending p;
    p.event_id = event;
    p.message = message(std::move(id));
    p.messages = {p.message};
    p.event_ids = {event};
    p.phase = std::move(phase);
    return p;
  }

  Profile profile_;
  // Held by pointer so that a loop can swap in an empty directory between its cases.
  std::unique_ptr<testing::TempDir> dir_ = std::make_unique<testing::TempDir>();
};

TEST_F(BridgeStateTest, MessageKeyIsLowerHexSha256) {
  // A well-known SHA-256 test value, independent of this code. The key names files on disk, so
  // another spelling of it would no longer find existing claims and receipts.
  EXPECT_EQ(codexMessageKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(BridgeStateTest, FirstStartWritesDefaultStateThenMigratesHistories) {
  ASSERT_TRUE(open().ok());
  const std::string first = readAll(statePath());
  // Compares the whole text, which pins key order, indentation and the final newline. Unset
  // optionals (pending, histories) are left out, while an empty history is still written.
  EXPECT_EQ(first,
            "{\n  \"version\": 1,\n  \"Server\": \"https://service.example\",\n  \"User\": \"agent-1\",\n"
            "  \"Workspace\": \"/work/space\",\n  \"Conversation\": \"conv-primary\",\n"
            "  \"Sandbox\": \"workspace-write\",\n  \"cursor\": 0,\n  \"history\": [],\n"
            "  \"conversation_scope\": \"explicit\",\n  \"conversation_ids\": [\n    \"conv-primary\"\n  ]\n}\n");
  // The first state has no histories, so the second open treats it as an older form, adds an entry
  // for the primary conversation and saves the result.
  Result<CodexLedger> again = open();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again.value().state().histories.has_value());
  EXPECT_EQ(again.value().state().histories->count(kPrimary), 1u);
  EXPECT_NE(readAll(statePath()).find("\"histories\""), std::string::npos);
  CodexLedgerIdentity id;
  ASSERT_TRUE(readLedgerFile(ledger("identity.json"), id).ok());
  EXPECT_EQ(id, (CodexLedgerIdentity{"https://service.example", "agent-1", "/work/space"}));
}

TEST_F(BridgeStateTest, ProfileWithoutUserIdRefused) {
  // Replaces the object set in SetUp, so there is no id to read.
  profile_.User = json::Value();
  Result<CodexLedger> b = open();
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().is(kErrNoAgentIdentity));
}

TEST_F(BridgeStateTest, StateOfAnotherIdentityRefused) {
  struct Case {
    const char* name;
    std::function<void(Profile&, CodexBridgeOptions&)> change;
  };
  const Case cases[] = {
      {"server", [](Profile& p, CodexBridgeOptions&) { p.ServerURL = "https://other.example"; }},
      {"user", [](Profile& p, CodexBridgeOptions&) { p.User.set("id", json::Value("agent-2")); }},
      {"workspace", [](Profile&, CodexBridgeOptions& o) { o.Workspace = "/elsewhere"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that the identity recorded by the next open is the unchanged
    // one.
    dir_ = std::make_unique<testing::TempDir>();
    ASSERT_TRUE(open().ok());
    // Restored at the end of the pass; otherwise the server change would still be in force in the
    // user and workspace cases.
    Profile saved = profile_;
    CodexBridgeOptions o = options();
    c.change(profile_, o);
    Result<CodexLedger> b = open(o);
    ASSERT_FALSE(b.ok());
    // The ledger's identity speaks first: it belongs to one server, agent and workspace.
    EXPECT_TRUE(isReconciliation(b.error())) << b.error().message();
    profile_ = saved;
  }
}

TEST_F(BridgeStateTest, StateFileOfAnotherIdentityRefusedWhenLedgerAgrees) {
  ASSERT_TRUE(open().ok());
  // The ledger agrees, the state file itself names another workspace.
  std::string text = readAll(statePath());
  // Both paths are 11 characters long, and the text is parsed and saved again, so the file stays
  // well formed and differs in its workspace only.
  text.replace(text.find("/work/space"), 11, "/work/other");
  ASSERT_TRUE(saveJSON(statePath(), json::parse(text).value()).ok());
  // The ledger reads every state before the bridge reads its own.
  Result<CodexLedger> b = open();
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(isReconciliation(b.error()));
}

TEST_F(BridgeStateTest, InvalidStateFilesRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"version", R"({"version":2,"cursor":0})"},
      {"negative cursor", R"({"version":1,"cursor":-1})"},
      {"not json", "{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Writes a default state again, since the previous pass removed the file.
    ASSERT_TRUE(open().ok());
    // Written as raw text because saveJSON takes a parsed value, which "{" cannot give.
    ASSERT_TRUE(atomicWrite(statePath(), text, 0600).ok());
    Result<CodexLedger> b = open();
    ASSERT_FALSE(b.ok());
    // The ledger reads every state first, so its own refusal comes first.
    EXPECT_TRUE(isReconciliation(b.error())) << b.error().message();
    ASSERT_TRUE(platform::removeFile(statePath()).ok());
  }
}

TEST_F(BridgeStateTest, PendingWorkRefusesChangesOfScopeListAndSandbox) {
  writeState(kPrimary, 0, pending("running"));
  struct Case {
    const char* name;
    std::function<void(CodexBridgeOptions&)> change;
    const ErrorIdentity& want;
  };
  // The list case keeps the primary conversation and only adds one, yet it still counts as a scope
  // change while work is pending. The sandbox case leaves the scope alone and has an error of its
  // own.
  const Case cases[] = {
      {"scope", [](CodexBridgeOptions& o) { o.ConversationScope = "all"; }, kErrPendingScopeChange},
      {"list", [](CodexBridgeOptions& o) { o.ConversationIDs = {kPrimary, "conv-x"}; }, kErrPendingScopeChange},
      {"sandbox", [](CodexBridgeOptions& o) { o.Sandbox = "read-only"; }, kErrPendingSandboxChange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexBridgeOptions o = options();
    c.change(o);
    // A refused open must not save the new options. If it did, the next start with them would
    // match the file and the pending batch would go on under settings it was not begun with.
    const std::string before = readAll(statePath());
    Result<CodexLedger> b = open(o);
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(b.error().is(c.want)) << b.error().message();
    EXPECT_EQ(readAll(statePath()), before);
  }
  // Once the batch is finished the same changes are taken.
  writeState(kPrimary, 0, std::nullopt);
  // The save above could open with the batch still pending because it used the old scope and
  // sandbox.
  CodexBridgeOptions o = options();
  o.ConversationScope = "all";
  o.Sandbox = "read-only";
  Result<CodexLedger> b = open(o);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b.value().state().Sandbox, "read-only");
  EXPECT_EQ(b.value().state().conversation_scope, "all");
}

TEST_F(BridgeStateTest, MalformedPendingRefused) {
  ASSERT_TRUE(open().ok());
  struct Case {
    const char* name;
    std::function<void(CodexBridgePending&)> change;
    std::function<bool(const Error&)> want;
  };
  // Which layer refuses differs by case. Event 0 is not past cursor 0, so the ledger's pass over
  // the states stops it; the unknown phase and the foreign conversation get through that pass and
  // are refused by the checks on the primary state.
  const Case cases[] = {
      {"phase", [](CodexBridgePending& p) { p.phase = "done"; },
       [](const Error& e) { return e.is(kErrInvalidPendingWork); }},
      // The ledger reads the state first and refuses it itself.
      {"event at cursor", [](CodexBridgePending& p) { p.event_id = 0; }, isReconciliation},
      {"conversation outside list", [](CodexBridgePending& p) { p.message.conversation_id = "conv-z"; },
       [](const Error& e) { return e.is(kErrInvalidPendingConversation); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This ledger stays in use after the second open is refused: its state in memory is still
    // good, so it can drop the bad batch and save a valid file for the next case.
    Result<CodexLedger> b = open();
    ASSERT_TRUE(b.ok()) << b.error().message();
    CodexBridgePending p = pending("running");
    c.change(p);
    b.value().state().pending = p;
    ASSERT_TRUE(b.value().save().ok());
    Result<CodexLedger> again = open();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(c.want(again.error())) << again.error().message();
    b.value().state().pending.reset();
    ASSERT_TRUE(b.value().save().ok());
  }
}

TEST_F(BridgeStateTest, StatusLineKeysInOrder) {
  std::string line;
  // Appends instead of assigning, so an extra line written while opening would make the comparison
  // fail.
  Result<CodexLedger> b = open(options(), [&](const std::string& l) { line += l; });
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b.value().status("started").ok());
  // Unlike state.json, the status line is compact and has its keys in alphabetical order, ending
  // in one newline.
  EXPECT_EQ(line,
            "{\"context_mode\":\"bounded-history-per-conversation\",\"conversation_id\":\"conv-primary\","
            "\"conversation_ids\":[\"conv-primary\"],\"conversation_scope\":\"explicit\",\"cursor\":0,"
            "\"mode\":\"codex-bridge\",\"sandbox\":\"workspace-write\",\"status\":\"started\"}\n");
}

// ---------------------------------------------------------------------------
// Ledger files a crash can leave behind.

TEST_F(BridgeStateTest, ClaimsAreExclusiveAndReceiptsStopExecution) {
  Result<CodexLedger> b = open();
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b.value().claimExecution({message("m1"), message("m2")}).ok());
  // A claim has no content; that the file exists is the whole record.
  EXPECT_EQ(readAll(ledger(codexMessageKey("m1") + ".claim")), "");
  // Even the ledger that made the claim cannot take it twice, which is what keeps a message from
  // running again.
  Status again = b.value().claimExecution({message("m1")});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(isReconciliation(again.error()));

  CodexReceipt r{"m3", 7, true, "replied"};
  ASSERT_TRUE(saveJSON(b.value().receiptPath("m3"), json::toJSON(r)).ok());
  EXPECT_TRUE(b.value().wasHandled("m3").value());
  EXPECT_FALSE(b.value().wasHandled("m4").value());
  // The order matters: m4 is claimed first, then the receipt of m3 stops the batch.
  Status handled = b.value().claimExecution({message("m4"), message("m3")});
  ASSERT_FALSE(handled.ok());
  EXPECT_TRUE(isReconciliation(handled.error()));
  // The claim written before the failure stays.
  EXPECT_TRUE(exists(ledger(codexMessageKey("m4") + ".claim")));

  // A receipt under the key of one message naming another.
  ASSERT_TRUE(saveJSON(b.value().receiptPath("m5"), json::toJSON(r)).ok());
  // The file reads well, but m3 stands under the key of m5, so this is an invalid receipt and not
  // the reconciliation error.
  Result<bool> wrong = b.value().wasHandled("m5");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().is(kErrInvalidReceipt));
}

TEST_F(BridgeStateTest, LedgerFilesThatCannotBeTrusted) {
  Result<CodexLedger> b = open();
  ASSERT_TRUE(b.ok());
  const std::string path = b.value().receiptPath("m1");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // Every case puts something else at the same receipt path. The link points to a well-formed
  // regular file, so the link itself is what is refused.
  const Case cases[] = {
      {"directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      {"link", [&] { ASSERT_EQ(::symlink(ledger("identity.json").c_str(), path.c_str()), 0); }},
      {"over 8 MiB", [&] {
         // Valid JSON apart from its size: 24 bytes before the filler, 8388608 of filler and 2
         // after it make 8388634, which is 26 over the limit.
         std::string big = "{\"message_id\":\"m1\",\"x\":\"" + std::string(kLedgerFileLimit, 'a') + "\"}";
         ASSERT_TRUE(atomicWrite(path, big, 0600).ok());
       }},
      {"half written", [&] { ASSERT_TRUE(atomicWrite(path, "{\"message_id\":\"m", 0600).ok()); }},
      {"two values", [&] { ASSERT_TRUE(atomicWrite(path, "{} {}", 0600).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Afterwards rmdir clears the directory case and unlink the others; the call that does not fit
    // the kind fails without effect.
    c.make();
    Result<bool> handled = b.value().wasHandled("m1");
    ASSERT_FALSE(handled.ok());
    EXPECT_TRUE(isReconciliation(handled.error())) << handled.error().message();
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
  }
  // Exactly at the limit is still read.
  std::string exact = "{\"message_id\":\"m1\",\"x\":\"";
  // The text so far is 24 bytes and the closing quote and brace take 2, so 8388582 letters bring
  // the file to exactly 8388608. The unknown key "x" is ignored, and a receipt with only its
  // message_id still counts as handled.
  exact += std::string(kLedgerFileLimit - exact.size() - 2, 'a') + "\"}";
  ASSERT_TRUE(atomicWrite(path, exact, 0600).ok());
  EXPECT_TRUE(b.value().wasHandled("m1").value());
}

TEST_F(BridgeStateTest, ReplyArchiveBesideRunningBatchBecomesClaim) {
  writeState(kPrimary, 0, pending("running"));
  // Archive and claim share the message's key, which is how opening gets from one to the other.
  const std::string archive = stateDir() + "/" + codexMessageKey("m1") + ".reply.txt";
  ASSERT_TRUE(atomicWrite(archive, "partial reply", 0600).ok());
  ASSERT_TRUE(open().ok());
  EXPECT_TRUE(exists(ledger(codexMessageKey("m1") + ".claim")));
  // Every later start accepts the claim it wrote before.
  Result<CodexLedger> again = open();
  ASSERT_TRUE(again.ok());
  // The batch may have run before the crash, so the claim made from its archive has to block a
  // second run.
  Status rerun = again.value().claimExecution({message("m1")});
  ASSERT_FALSE(rerun.ok());
  EXPECT_TRUE(isReconciliation(rerun.error()));
}

TEST_F(BridgeStateTest, EmptyArchiveOfPreflightBatchIsNoClaim) {
  // In preflight an empty archive does not show that Codex ran, so the message must stay free to
  // be claimed.
  writeState(kPrimary, 0, pending("preflight"));
  const std::string archive = stateDir() + "/" + codexMessageKey("m1") + ".reply.txt";
  ASSERT_TRUE(atomicWrite(archive, "", 0600).ok());
  Result<CodexLedger> b = open();
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(exists(ledger(codexMessageKey("m1") + ".claim")));
  ASSERT_TRUE(b.value().clearEmptyPreflightArchive("m1").ok());
  EXPECT_FALSE(exists(archive));
  // Clearing an archive that is already gone succeeds, so the step can be repeated.
  EXPECT_TRUE(b.value().clearEmptyPreflightArchive("m1").ok());
  // One byte is enough to make the archive evidence: the call refuses and leaves the file in
  // place.
  ASSERT_TRUE(atomicWrite(archive, "x", 0600).ok());
  Status s = b.value().clearEmptyPreflightArchive("m1");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is(kErrPreflightArchiveNotEmpty));
  EXPECT_TRUE(exists(archive));
}

TEST_F(BridgeStateTest, ArchivesThatAreNotRegularFilesRefused) {
  // The first has a proper key but the wrong file type; the second is a regular file whose name is
  // not a 64-character key.
  const std::pair<const char*, std::string> cases[] = {
      {"directory", codexMessageKey("m9") + ".reply.txt"},
      {"short name", "abc.reply.txt"},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    dir_ = std::make_unique<testing::TempDir>();
    ASSERT_TRUE(open().ok());
    const std::string path = stateDir() + "/" + file;
    if (std::string(name) == "directory") {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(atomicWrite(path, "", 0600).ok());
    }
    Result<CodexLedger> b = open();
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(isReconciliation(b.error()));
  }
}

TEST_F(BridgeStateTest, OlderReceiptsCopiedOnceAndCompared) {
  ASSERT_TRUE(open().ok());
  // Older receipts lie in the conversation's state directory; opening copies them to the ledger,
  // where wasHandled looks.
  const std::string old = stateDir() + "/" + codexMessageKey("m1") + ".done.json";
  ASSERT_TRUE(saveJSON(old, json::toJSON(CodexReceipt{"m1", 3, false, "skipped"})).ok());
  Result<CodexLedger> b = open();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(b.value().wasHandled("m1").value());
  // Same receipt with another event id: accepted on every start.
  ASSERT_TRUE(saveJSON(b.value().receiptPath("m1"), json::toJSON(CodexReceipt{"m1", 9, false, "skipped"})).ok());
  ASSERT_TRUE(open().ok());
  // Differing outcome: evidence to reconcile.
  ASSERT_TRUE(saveJSON(b.value().receiptPath("m1"), json::toJSON(CodexReceipt{"m1", 3, false, "not_sent"})).ok());
  Result<CodexLedger> differ = open();
  ASSERT_FALSE(differ.ok());
  EXPECT_TRUE(isReconciliation(differ.error()));
  // An older receipt whose sent flag contradicts its outcome.
  ASSERT_TRUE(saveJSON(old, json::toJSON(CodexReceipt{"m1", 3, true, "skipped"})).ok());
  EXPECT_FALSE(open().ok());
}

TEST_F(BridgeStateTest, OtherStatesFeedLedgerCursors) {
  // Only this state has the all_direct scope, so its cursor is the one expected as the direct
  // cursor.
  CodexBridgeOptions direct = options(kOther);
  direct.ConversationScope = "all_direct";
  {
    Result<CodexLedger> b = open(direct);
    ASSERT_TRUE(b.ok());
    b.value().state().cursor = 42;
    ASSERT_TRUE(b.value().save().ok());
  }
  writeState(kPrimary, 7, std::nullopt);
  Result<CodexLedger> b = open();
  ASSERT_TRUE(b.ok());
  // Cursors are kept per conversation: 42 and 7 stand side by side, and the primary's 7 does not
  // lower the direct cursor.
  EXPECT_EQ(b.value().ledgerCursors().at(kOther), 42);
  EXPECT_EQ(b.value().ledgerCursors().at(kPrimary), 7);
  EXPECT_EQ(b.value().ledgerDirectCursor(), 42);
}

TEST_F(BridgeStateTest, StateDirectoriesOfOtherConversations) {
  ASSERT_TRUE(open().ok());
  const std::string other = stateDir(kOther);
  // A start that died between making its directory and writing its state.
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_TRUE(open().ok());
  // The same directory holding anything else is evidence: not found.
  ASSERT_TRUE(atomicWrite(other + "/" + codexMessageKey("m1") + ".reply.txt", "x", 0600).ok());
  Result<CodexLedger> b = open();
  ASSERT_FALSE(b.ok());
  // The missing state.json comes back as the plain not-found error, since readLedgerFile passes on
  // the errors of examining a path unchanged.
  EXPECT_TRUE(platform::isNotFound(b.error()));
  ASSERT_TRUE(platform::removeFile(other + "/" + codexMessageKey("m1") + ".reply.txt").ok());
  // The name is needed for a plain file next. rmdir takes only an empty directory, so this also
  // shows that the refused open left nothing in it.
  ASSERT_EQ(::rmdir(other.c_str()), 0);
  // A 64-character plain file is refused; other names are ignored.
  ASSERT_TRUE(atomicWrite(other, "", 0600).ok());
  Result<CodexLedger> file = open();
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(isReconciliation(file.error()));
  ASSERT_TRUE(platform::removeFile(other).ok());
  ASSERT_TRUE(atomicWrite(dir_->sub("codex-bridge/notes.txt"), "", 0600).ok());
  EXPECT_TRUE(open().ok());
}

TEST_F(BridgeStateTest, IdentityOfAnotherWorkspaceRefused) {
  ASSERT_TRUE(open().ok());
  // Here the ledger's identity is changed while state and options still agree, the reverse of the
  // test that edits the state file.
  ASSERT_TRUE(saveJSON(ledger("identity.json"),
                       json::toJSON(CodexLedgerIdentity{"https://service.example", "agent-1", "/elsewhere"}))
                  .ok());
  Result<CodexLedger> b = open();
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(isReconciliation(b.error()));
}

}  // namespace
}  // namespace aq::bridges
