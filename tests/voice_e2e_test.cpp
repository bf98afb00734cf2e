// voice-config and voice-bridge of the built executable, placed in a scratch
// directory with a voice runtime beside it that the test builds, against the
// local service.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "client/base/json.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/voice_fixtures.h"

namespace aq {
namespace {

namespace fs = std::filesystem;
using aq::testing::FakeNode;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::readOrEmpty;

// Expected error text without its newline; the tests append "\n". A runtime that fails and one
// that has to be killed are both reported with it.
const std::string kStopped = "voice runtime stopped; check protocol errors and the complete client package";

// Unparsable text becomes a default-constructed value, so a bad document shows only through the
// members the caller then looks up.
json::Value parseOr(const std::string& text) {
  auto v = json::parse(text);
  return v.ok() ? *v : json::Value();
}

// Each test starts with its own scratch directory, local service and a profile named "voice" that
// is already enrolled. No voice runtime is installed yet: a test calls installRuntime() first, or
// leaves it out to see the missing case.
class VoiceCliTest : public ::testing::Test {
 protected:
  // Enrols by running the program's own setup, then reads the token from the stored profile so
  // that later checks can search for it. A fatal failure here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(tmp_.sub("bin"));
    fs::create_directories(rec_);
    exe_ = tmp_.sub("bin/agent-quorvel");
    // The voice runtime is found beside the executable, so the test runs a
    // copy of it that has a directory of its own.
    std::error_code ec;
    // A hard link cannot cross file systems, so an error here is expected on some machines and
    // leads to a real copy.
    fs::create_hard_link(AQ_EXECUTABLE, exe_, ec);
    if (ec) fs::copy_file(AQ_EXECUTABLE, exe_);

    ProgramOptions opts = options();
    // Only setup gets the invitation; options() leaves it out, so the later voice commands run
    // without it.
    opts.env["AGENT_QUORVEL_INVITE"] = service_.createInvitation();
    ProgramResult setup = aq::testing::runProgram(exe_, {"setup", "--server", service_.url(), "--profile", "voice"}, opts);
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    auto profile = parseOr(readOrEmpty(profileDir() + "/profile.json"));
    ASSERT_TRUE(profile.find("agent_token")) << "no token after setup";
    token_ = profile.find("agent_token")->asString();
    ASSERT_FALSE(token_.empty());
    // Drops the enrolment's own requests. Without this, the check that voice-config never contacts
    // the service would see them.
    service_.clearRequests();
  }

  ProgramOptions options() {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home_;
    o.env["http_proxy"] = std::nullopt;
    return o;
  }
  std::string profileDir() const { return home_ + "/profiles/voice"; }

  // Removes the old tree first, so neither an earlier mode nor a file damaged by a test case
  // carries over. It does not clear rec_ itself.
  void installRuntime(FakeNode mode) {
    fs::remove_all(voice_);
    aq::testing::writeVoiceRuntime(voice_, mode, rec_);
  }

  // Runs one bridge to its end and checks its output for the token. `adjust` is applied last, so
  // it can override the input and any other option set here.
  ProgramResult bridge(const std::string& input, std::function<void(ProgramOptions&)> adjust = {}) {
    ProgramOptions o = options();
    o.input = input;
    if (adjust) adjust(o);
    ProgramResult r = aq::testing::runProgram(exe_, {"voice-bridge", "--profile", "voice"}, o);
    expectNoToken(r);
    return r;
  }

  // Cumulative since SetUp cleared the requests: a test with two bridge runs that each release
  // expects 1, then 2.
  std::size_t releaseCount() const { return service_.requestCount("POST", "/v1/agent-audio-session"); }

  // The agent's credential goes into the runtime's bootstrap line and
  // nowhere else that this program writes.
  void expectNoToken(const ProgramResult& r) {
    EXPECT_EQ(r.out.find(token_), std::string::npos) << "token on standard output";
    EXPECT_EQ(r.err.find(token_), std::string::npos) << "token on standard error";
  }
  // Searches the home and the executable's directory. The profile directory is skipped because the
  // token is stored there, and the executable because it is only the program. The recordings in
  // rec_ lie outside both roots, which matters since the recorded bootstrap line does contain the
  // token.
  void expectNoTokenInFiles() {
    for (const std::string& root : {home_, tmp_.sub("bin")}) {
      for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().string() == profileDir()) {
          // Affects only the iterator's next step, so it has to come before the `continue` that
          // advances it; otherwise the walk would descend into the profile.
          it.disable_recursion_pending();
          continue;
        }
        if (!it->is_regular_file() || it->path() == exe_) continue;
        EXPECT_EQ(readOrEmpty(it->path().string()).find(token_), std::string::npos) << it->path();
      }
    }
  }

  // Usable only after a runtime has recorded its bootstrap line, since the member is dereferenced
  // unchecked.
  std::string bootstrapRuntimeID() {
    return parseOr(readOrEmpty(rec_ + "/bootstrap")).find("runtime_id")->asString();
  }

  aq::testing::LocalService service_;
  // Must stay above the paths below: members are initialised in declaration order, and those
  // initialisers call tmp_.sub().
  aq::testing::TempDir tmp_;
  std::string home_ = tmp_.sub("home");
  std::string rec_ = tmp_.sub("rec");
  std::string voice_ = tmp_.sub("bin/voice");
  std::string exe_;
  std::string token_;
};

TEST_F(VoiceCliTest, VoiceConfigShowsTheRuntimeBesideTheExecutable) {
  std::string printed;
  // Keeps the raw text in `printed` as well, because the checks on member order need the exact
  // bytes.
  auto config = [&](const std::string& command) {
    ProgramResult r = aq::testing::runProgram(exe_, {command, "--profile", "voice"}, options());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectNoToken(r);
    printed = r.out;
    return parseOr(r.out);
  };

  // Nothing is installed yet, and the command still exits with 0: a missing runtime is a reported
  // state, not an error.
  json::Value none = config("voice-config");
  // The record keeps its own member order inside the sorted document.
  EXPECT_NE(printed.find(R"("voice_runtime":{"required_id":"node22.22.2-rtc1.1.0-ffi0.12.76-v1",)"
                         R"("compatible":false,"reason":"missing","target":"linux-amd64"})"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(printed.starts_with(R"({"args":[)")) << printed;
  EXPECT_EQ(none.find("command")->asString(), exe_);
  EXPECT_EQ(none.find("protocol_file")->asString(), voice_ + "/PROTOCOL.md");
  EXPECT_EQ(json::write(*none.find("args")), R"(["voice-bridge","--profile","voice"])");
  EXPECT_EQ(none.find("env")->find("AGENT_QUORVEL_HOME")->asString(), home_);

  // Its own scripts are not part of the runtime's compatibility.
  installRuntime(FakeNode::Relay);
  // voice-config still reports compatible without this script, whereas voice-bridge refuses to
  // start, as the last case of UnusableRuntimeStartsNothing shows.
  fs::remove(voice_ + "/protocol.mjs");
  EXPECT_TRUE(config("voice-config").find("voice_runtime")->find("compatible")->asBool());
  // The operation gives the same document through the generic route.
  json::Value viaOperation = config("voice_config");
  EXPECT_TRUE(viaOperation.find("voice_runtime")->find("compatible")->asBool());
  EXPECT_EQ(json::write(*viaOperation.find("args")), R"(["voice-bridge","--profile","voice"])");

  // It holds no credential, and the service is never asked.
  EXPECT_TRUE(service_.lastRequests().empty());
  expectNoTokenInFiles();
}

TEST_F(VoiceCliTest, RelaysTheHostsLinesAndReleasesTheSession) {
  installRuntime(FakeNode::Relay);
  // The last line, 200000 bytes long, exceeds the usual 64 KiB Linux pipe buffer, so it can only
  // pass in several reads and writes.
  const std::string host = "{\"id\":\"configure-1\",\"type\":\"configure\"}\n{\"type\":\"audio\",\"data\":\"AAEC\"}\n" +
                           std::string(200000, 'z') + "\n";
  ProgramResult r = bridge(host);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The runtime wrote the host's bytes back through the bridge's own output.
  EXPECT_EQ(r.out, host);

  const std::string runtimeID = bootstrapRuntimeID();
  json::Value sessions = service_.audioSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.items()[0].find("runtime_id")->asString(), runtimeID);
  // After the bridge has ended, the session is still listed but no longer ready.
  EXPECT_FALSE(sessions.items()[0].find("ready")->asBool());
  // The bootstrap line did carry the credential to the runtime.
  EXPECT_NE(readOrEmpty(rec_ + "/bootstrap").find(token_), std::string::npos);
  expectNoTokenInFiles();
}

TEST_F(VoiceCliTest, SecondBridgeFailsAtOnceAndATerminationStopsTheFirstInOrder) {
  installRuntime(FakeNode::Relay);
  ProgramOptions o = options();
  // The host keeps its input open: only the termination ends this bridge.
  o.closeInput = false;
  auto first = aq::testing::startProgram(exe_, {"voice-bridge", "--profile", "voice"}, o);
  // The recorded bootstrap line shows that the first bridge has got as far as starting its
  // runtime. Without this wait the second bridge could take the profile first.
  ASSERT_TRUE(aq::testing::waitForFile(rec_ + "/bootstrap"));

  ProgramResult second = bridge("");
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "another voice bridge already owns this profile\n");
  // The refused bridge must not release the session, which belongs to the first one still running.
  EXPECT_EQ(releaseCount(), 0u);

  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  ProgramResult stopped = first.wait();
  expectNoToken(stopped);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(releaseCount(), 1u);
  const int child = std::atoi(readOrEmpty(rec_ + "/pid").c_str());
  // Signal 0 only tests for existence. The `child > 0` guard comes first because an unreadable pid
  // file gives 0, and kill(0, 0) would address the test's own process group. ESRCH tells a
  // vanished process from one that may not be signalled.
  EXPECT_TRUE(child > 0 && ::kill(child, 0) != 0 && errno == ESRCH);
  expectNoTokenInFiles();
}

TEST_F(VoiceCliTest, RuntimeThatFailsOrOutstaysItsInput) {
  installRuntime(FakeNode::Fail);
  // The input stays open, so the bridge's end comes from the runtime's failure and not from the
  // end of input.
  ProgramResult failed = bridge("", [](ProgramOptions& o) { o.closeInput = false; });
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, kStopped + "\n");
  EXPECT_EQ(releaseCount(), 1u);

  // Input closed at once: the runtime gets its bootstrap line and the end of
  // its input, and 5 s to go before it is killed.
  installRuntime(FakeNode::Linger);
  ProgramResult lingered = bridge("");
  EXPECT_EQ(lingered.exitCode, 1);
  EXPECT_EQ(lingered.err, kStopped + "\n");
  EXPECT_TRUE(fs::exists(rec_ + "/eof"));
  // Takes the first recorded line only; if there is no newline, find() returns npos and substr()
  // yields the whole text.
  EXPECT_EQ(parseOr(readOrEmpty(rec_ + "/input").substr(0, readOrEmpty(rec_ + "/input").find('\n')))
                .find("type")
                ->asString(),
            "bootstrap");
  EXPECT_EQ(releaseCount(), 2u);
  expectNoTokenInFiles();
}

// Each case damages a fresh runtime in one way, and the bridge must then refuse with the exact
// message before it has any effect.
TEST_F(VoiceCliTest, UnusableRuntimeStartsNothing) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::string message;
  };
  const std::string unavailable = "voice runtime unavailable (%s); install matching voice runtime "
                                  "node22.22.2-rtc1.1.0-ffi0.12.76-v1 for linux-amd64 or extract the complete "
                                  "client package beside the executable";
  // Fills the reason into a copy, so the template serves every case: "missing" gives "voice
  // runtime unavailable (missing); install matching ...".
  auto because = [&](const std::string& reason) {
    std::string m = unavailable;
    return m.replace(m.find("%s"), 2, reason);
  };
  const std::vector<Case> cases = {
      {"no runtime", [&] { fs::remove_all(voice_); }, because("missing")},
      {"linked node_modules",
       [&] {
         // The moved tree stays complete and reachable through the link, so it is the link itself
         // that makes the runtime count as missing.
         fs::rename(voice_ + "/node_modules", tmp_.sub("node_modules"));
         fs::create_directory_symlink(tmp_.sub("node_modules"), voice_ + "/node_modules");
       },
       because("missing")},
      {"empty asset", [&] { aq::testing::writeFileOrDie(voice_ + "/node_modules/@livekit/rtc-node/dist/log.cjs", ""); },
       because("missing")},
      {"oversized manifest",
       [&] {
         // The 2 MiB of trailing spaces are legal JSON whitespace after a compatible manifest, so
         // the refusal rests on size and not on content.
         aq::testing::writeFileOrDie(voice_ + "/asset-manifest.json",
                                     aq::testing::compatibleVoiceManifest() + std::string(2u << 20, ' '));
       },
       because("invalid_manifest")},
      {"manifest for another target",
       [&] {
         aq::testing::writeFileOrDie(voice_ + "/asset-manifest.json",
                                     R"({"schema":1,"target":"windows-amd64","node_version":"22.22.2",)"
                                     R"("rtc_node":"1.1.0","ffi":"0.12.76"})");
       },
       because("target_mismatch")},
      {"null runtime identifier",
       [&] {
         aq::testing::writeFileOrDie(voice_ + "/asset-manifest.json",
                                     R"({"schema":1,"target":"linux-amd64","node_version":"22.22.2",)"
                                     R"("rtc_node":"1.1.0","ffi":"0.12.76","runtime_id":null})");
       },
       because("runtime_id_mismatch")},
      {"no protocol script", [&] { fs::remove(voice_ + "/protocol.mjs"); },
       "voice client scripts are missing or invalid; extract the client update or complete client package beside "
       "the executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the tree that the linked case moved out of voice_. Removing voice_ deletes only the
    // link, not the directory it points to.
    fs::remove_all(tmp_.sub("node_modules"));
    installRuntime(FakeNode::Record);
    c.breakIt();
    // Read after the damage, so the final comparison is with the broken manifest. With no runtime
    // at all, both reads are empty.
    const std::string manifest = readOrEmpty(voice_ + "/asset-manifest.json");
    ProgramResult r = bridge("{}\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
    // Nothing started, no lock taken, nothing said to the service, nothing rewritten.
    EXPECT_FALSE(fs::exists(rec_ + "/pid"));
    EXPECT_FALSE(fs::exists(profileDir() + "/.voice.lock"));
    EXPECT_EQ(releaseCount(), 0u);
    EXPECT_EQ(readOrEmpty(voice_ + "/asset-manifest.json"), manifest);
  }
}

}  // namespace
}  // namespace aq
