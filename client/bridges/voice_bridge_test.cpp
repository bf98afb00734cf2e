/*
 * Runs runVoiceProcess against small scripts launched in the place of node, a local HTTP server
 * that records the release requests, and a scratch profile directory. Each test picks a script and
 * a host input, calls the fixture's run(), and then checks the returned status, the files the
 * script left under rec_ and the requests the server received. run() builds its client from
 * profile_ at that moment, so changes to the profile or to the server's handler have to come
 * before it. Host input either ends by itself (fixedInput) or stays open until the test ends it
 * (HeldInput).
 */
#include "client/bridges/voice_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "client/base/json.h"
#include "client/core/storage.h"
#include "testing/support/scratch.h"
#include "testing/support/service_fixtures.h"
#include "testing/support/test_server.h"
#include "testing/support/voice_fixtures.h"

namespace aq::bridges {
namespace {

using aq::testing::FakeNode;
using aq::testing::readOrEmpty;
using aq::testing::Reply;
using aq::testing::TempDir;
using aq::testing::TestServer;
using aq::testing::waitForFile;

constexpr const char* kToken = "agent-token-<&>-9c1e";
// Passed as waitDelay by run(), so a child that has to be killed costs a test about 300 ms, not
// the 5000 ms of kVoiceWaitDelay.
constexpr std::chrono::milliseconds kShortDelay{300};

// Host input that the test feeds while the bridge runs; reads block until
// there is something or the input has ended. Shared with the relay, which may
// still be reading when the run is over.
class HeldInput {
 public:
  static std::shared_ptr<HeldInput> make() { return std::make_shared<HeldInput>(); }

  // Bytes fed after end() would still be delivered, because the reader reports 0 only once the
  // queue is empty.
  void feed(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // The returned reader holds its own share of the input, which keeps the mutex and the queue
  // alive for a relay still blocked here after the test body has gone.
  static ByteReader reader(const std::shared_ptr<HeldInput>& input) {
    return [input](char* buffer, std::size_t n) -> Result<std::size_t> {
      std::unique_lock<std::mutex> lock(input->mu_);
      // A return of 0 means the end of the input, so the wait must not finish on an empty queue
      // unless ended_ is set.
      input->cv_.wait(lock, [&] { return input->ended_ || !input->pending_.empty(); });
      std::size_t k = 0;
      // Hands over what is there without waiting to fill the buffer: with 5 bytes queued and n =
      // 3, one call gives 3 and the next gives 2.
      while (k < n && !input->pending_.empty()) {
        buffer[k++] = input->pending_.front();
        input->pending_.pop_front();
      }
      return k;
    };
  }

 private:
  // Guards pending_ and ended_, which the test's threads and the relay both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> pending_;
  bool ended_ = false;
};

// All of the text, in uneven pieces, then the end of the input.
ByteReader fixedInput(std::string text) {
  // std::function copies what it holds, so the text and offset sit behind a shared pointer; copies
  // of the reader then advance one position instead of each starting again at 0.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state](char* buffer, std::size_t n) -> Result<std::size_t> {
    auto& [bytes, offset] = *state;
    // Given a buffer of at least 7777 bytes, the 300300-byte host text of the first test takes 39
    // reads, the last of 4774 bytes; after that the remainder is 0, which signals the end.
    std::size_t k = std::min({n, bytes.size() - offset, std::size_t{7777}});
    std::copy_n(bytes.data() + offset, k, buffer);
    offset += k;
    return k;
  };
}

// Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
// exists, so true also shows that it was reaped. An empty pid file reads as 0 and is refused,
// since kill(0, ...) would address the test's own process group.
bool processGone(const std::string& pidText) {
  int pid = std::atoi(pidText.c_str());
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

class VoiceBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("POST", kAudioSessionPath, [](const auto&) { return Reply::json(200, R"({"ready":false})"); });
    dir_ = tmp_.sub("home/profiles/caller");
    std::filesystem::create_directories(dir_);
    rec_ = tmp_.sub("rec");
    std::filesystem::create_directories(rec_);
    profile_.ServerURL = server_.url();
    profile_.Token = kToken;
    profile_.DeviceID = "device-1";
    profile_.InstanceID = "instance-1";
    profile_.MachineName = "host-a";
    // Written with id before display_name, while the expected bootstrap line has display_name
    // first, so the comparison shows that keys inside this object come out sorted.
    profile_.User = aq::testing::parsed(R"({"id":"u1","display_name":"Ada <Voice> & Co"})");
    profile_.Org = aq::testing::parsed(R"({"id":"o1","name":"Org"})");
    profile_.ConversationID = "conv-1";
    profile_.SelfTestRequired = true;
  }

  Client client() {
    auto c = Client::make(profile_);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  std::string writeNode(FakeNode mode) { return writeProgram(aq::testing::fakeNodeScript(mode, rec_)); }
  // The path is the same for each call, so a new script replaces the previous one; call it only
  // when the earlier child has ended.
  std::string writeProgram(const std::string& script) {
    const std::string path = tmp_.sub("node");
    aq::testing::writeFileOrDie(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // Returns after the whole run is over, so callers can read the recorded files straight away.
  // Without a cancel token only the child or the end of the input can finish the run.
  Status run(const std::string& program, ByteReader input, std::shared_ptr<CancelToken> cancel = nullptr,
             std::chrono::milliseconds delay = kShortDelay) {
    return runVoiceProcess(cancel, client(), dir_, program, std::move(input), {"runtime.mjs"},
                           platform::StreamMode::Null, delay);
  }

  // The bodies of the release requests the service received.
  std::vector<std::string> releases() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == "POST" && r.path == kAudioSessionPath) out.push_back(r.body);
    }
    return out;
  }
  // Compared with the received body as text, so key order and compact spacing count too.
  static std::string releaseBody(const std::string& runtimeID) {
    return R"({"ready":false,"runtime_id":")" + runtimeID + R"("})";
  }

  TestServer server_;
  TempDir tmp_;
  std::string dir_;
  std::string rec_;
  Profile profile_;
};

TEST_F(VoiceBridgeTest, BootstrapLineFirstThenTheHostBytesUnchanged) {
  // Both variables are set in this process, where the child would inherit them: the first must be
  // filtered out, the second must get through.
  aq::testing::ScopedEnv nodeOptions("NODE_OPTIONS", "--require /tmp/evil.js");
  aq::testing::ScopedEnv keep("VOICE_TEST_KEEP", "kept");
  // Every byte value, lines of both kinds, a long run past the pipe's buffer
  // and no final line feed.
  std::string host;
  for (int i = 0; i < 256; ++i) host.push_back(static_cast<char>(i));
  host += "{\"type\":\"audio\"}\r\n{\"type\":\"configure\"}\n" + std::string(300000, 'a') + "\nlast";

  Status st = run(writeNode(FakeNode::Record), fixedInput(host));
  ASSERT_TRUE(st.ok()) << st.error().message();

  const std::string input = readOrEmpty(rec_ + "/input");
  // JSON escapes line feeds inside strings, so the first raw one ends the bootstrap line, even
  // though the host's bytes contain line feeds of their own.
  const std::size_t nl = input.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(input.substr(nl + 1), host);

  const std::string line = input.substr(0, nl);
  auto boot = json::parse(line);
  ASSERT_TRUE(boot.ok()) << line;
  const std::string runtimeID = boot->find("runtime_id")->asString();
  EXPECT_EQ(runtimeID.size(), 43u);
  EXPECT_TRUE(std::all_of(runtimeID.begin(), runtimeID.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }));
  // The whole line as written: sorted keys, the profile record with its own
  // keys in its own order, <, > and & escaped.
  EXPECT_EQ(line,
            R"({"profile":{"server_url":")" + server_.url() +
                R"(","agent_token":"agent-token-\u003c\u0026\u003e-9c1e","device_id":"device-1",)"
                R"("instance_id":"instance-1","machine_name":"host-a","user":{"display_name":"Ada \u003cVoice\u003e \u0026 Co","id":"u1"},)"
                R"("org":{"id":"o1","name":"Org"},"conversation_id":"conv-1","self_test_required":true},)"
                R"("protocol_version":1,"runtime_id":")" +
                runtimeID + R"(","type":"bootstrap"})");

  EXPECT_EQ(readOrEmpty(rec_ + "/args"), "runtime.mjs\n");
  const std::string env = readOrEmpty(rec_ + "/env");
  EXPECT_EQ(env.find("NODE_OPTIONS"), std::string::npos);
  EXPECT_NE(env.find("VOICE_TEST_KEEP=kept"), std::string::npos);

  // Exactly one release, naming the same identifier that the child was given in its bootstrap
  // line.
  EXPECT_EQ(releases(), std::vector<std::string>{releaseBody(runtimeID)});
  // The lock is free again.
  EXPECT_TRUE(lockNamed(dir_, kVoiceLock, true).ok());
}

TEST_F(VoiceBridgeTest, EveryRunHasItsOwnRuntimeIdentifier) {
  const std::string node = writeNode(FakeNode::Record);
  ASSERT_TRUE(run(node, fixedInput("one")).ok());
  const std::string first = readOrEmpty(rec_ + "/input");
  ASSERT_TRUE(run(node, fixedInput("two")).ok());
  const std::string second = readOrEmpty(rec_ + "/input");
  // The recording is the bootstrap line followed by host bytes such as "one", which are not JSON,
  // so only the first value is parsed. A failed parse gives an empty string, which the next
  // assertion rejects.
  auto id = [](const std::string& recorded) {
    auto v = json::parseFirst(recorded);
    return v.ok() ? v->find("runtime_id")->asString() : std::string();
  };
  ASSERT_NE(id(first), "");
  EXPECT_NE(id(first), id(second));
  EXPECT_EQ(releases(), (std::vector<std::string>{releaseBody(id(first)), releaseBody(id(second))}));
}

// The host input is never fed and ends only after run() has returned, so the run has to finish on
// the child's exit while the relay may still be blocked reading.
TEST_F(VoiceBridgeTest, ChildThatFailsOnItsOwn) {
  auto input = HeldInput::make();
  Status st = run(writeNode(FakeNode::Fail), HeldInput::reader(input));
  input->end();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrVoiceStopped));
  EXPECT_EQ(st.error().message(), "voice runtime stopped; check protocol errors and the complete client package");
  EXPECT_NE(readOrEmpty(rec_ + "/bootstrap"), "");
  EXPECT_EQ(releases().size(), 1u);
}

TEST_F(VoiceBridgeTest, ChildThatOutstaysTheEndOfItsInputIsKilled) {
  // The input ends by itself but the child stays, so it is killed after kShortDelay. Without a
  // cancel request that counts as a failure, whereas the cancel test below expects success from
  // the same script.
  Status st = run(writeNode(FakeNode::Linger), fixedInput("{\"type\":\"hangup\"}\n"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrVoiceStopped));
  // It saw the end of its input, and it is gone now.
  EXPECT_TRUE(std::filesystem::exists(rec_ + "/eof"));
  EXPECT_TRUE(processGone(readOrEmpty(rec_ + "/pid")));
  EXPECT_EQ(releases().size(), 1u);
}

TEST_F(VoiceBridgeTest, CancelClosesTheChildsInputAndSucceeds) {
  for (FakeNode mode : {FakeNode::Record, FakeNode::Linger}) {
    SCOPED_TRACE(mode == FakeNode::Record ? "child ends at the end of its input" : "child must be killed");
    // The stopper thread waits for the pid file; one left from the first pass would let it cancel
    // before the second child is running.
    std::filesystem::remove_all(rec_);
    std::filesystem::create_directories(rec_);
    server_.clearRequests();
    auto input = HeldInput::make();
    auto cancel = std::make_shared<CancelToken>();
    input->feed("{\"type\":\"call.accept\"}\n");
    std::thread stopper([&] {
      // Once the child runs and has our line, the interrupt arrives; the host
      // input stays open all the while.
      if (waitForFile(rec_ + "/pid")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Outside the condition on purpose: if the pid file never appears, the run is still
      // cancelled and the test fails instead of hanging.
      cancel->cancel();
    });
    Status st = run(writeNode(mode), HeldInput::reader(input), cancel);
    stopper.join();
    input->end();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(processGone(readOrEmpty(rec_ + "/pid")));
    // The line feed that opens the expected ending is the bootstrap line's own, so the host's line
    // must follow it directly.
    if (mode == FakeNode::Record) {
      const std::string got = readOrEmpty(rec_ + "/input");
      EXPECT_TRUE(got.ends_with("\n{\"type\":\"call.accept\"}\n")) << got;
    }
    EXPECT_EQ(releases().size(), 1u);
  }
}

TEST_F(VoiceBridgeTest, SecondBridgeOnTheProfileFailsAtOnce) {
  // The test holds the lock itself, so this also shows that the lock excludes a second holder
  // within one process.
  auto held = lockNamed(dir_, kVoiceLock, true);
  ASSERT_TRUE(held.ok());
  Status st = run(writeNode(FakeNode::Record), fixedInput("x"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrVoiceBridgeOwned));
  EXPECT_EQ(st.error().message(), "another voice bridge already owns this profile");
  // No child, and nothing said to the service.
  EXPECT_FALSE(std::filesystem::exists(rec_ + "/pid"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(VoiceBridgeTest, StartAndBootstrapFailuresStillReleaseTheSession) {
  Status missing = run(tmp_.sub("no-such-node"), fixedInput("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kErrVoiceStart));
  EXPECT_EQ(missing.error().message(), "could not start bundled voice runtime");
  EXPECT_EQ(releases().size(), 1u);

  // A bootstrap line larger than the pipe holds, to a child that ends without
  // reading it, cannot be written.
  profile_.User = json::Value(std::string(1u << 20, 'u'));
  // run() builds a new client, so this child is sent the enlarged profile with its
  // 1048576-character user.
  Status boot = run(writeProgram("#!/bin/sh\nexit 0\n"), fixedInput("x"));
  ASSERT_FALSE(boot.ok());
  EXPECT_TRUE(boot.error().is(kErrVoiceInitialization));
  EXPECT_EQ(boot.error().message(), "voice runtime initialization failed");
  // One release from each of the two failed runs.
  EXPECT_EQ(releases().size(), 2u);
  EXPECT_TRUE(lockNamed(dir_, kVoiceLock, true).ok());
}

// The reply is delayed by 60 s and the release gives up after 3 s, so the 30 s bound separates a
// run that gave up from one that waited. The run still succeeds: a release without an answer does
// not change its status.
TEST_F(VoiceBridgeTest, SlowServiceDoesNotHoldTheStopLong) {
  server_.on("POST", kAudioSessionPath, [](const auto&) {
    Reply r = Reply::json(200, "{}");
    r.delay = std::chrono::seconds(60);
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  Status st = run(writeNode(FakeNode::Record), fixedInput("x"));
  EXPECT_TRUE(st.ok()) << st.error().message();
  // The release gives up after 3 s; the bound is generous for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The server records the request although its reply comes too late.
  EXPECT_EQ(releases().size(), 1u);
}

}  // namespace
}  // namespace aq::bridges
