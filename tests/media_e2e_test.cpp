// Files and media through the built executable against the local service:
// the file commands, their refusals, and media sends killed at each state
// of their outbox record and run again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "client/base/crypto.h"
#include "client/base/json.h"
#include "client/core/attachment_edge.h"
#include "client/core/media.h"
#include "client/core/storage.h"
#include "testing/local_service/local_service.h"
#include "testing/support/json_members.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"
#include "testing/support/transfer_fixtures.h"

namespace aq {
namespace {

using aq::testing::contentsOf;
using aq::testing::LocalService;
using aq::testing::pathExists;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::TestServer;
using aq::testing::writeFileOrDie;
using namespace std::chrono_literals;

// Bad JSON gives a default Value instead of a failure here, so the mismatch shows up in the
// caller's own check with its context.
json::Value jsonLine(const std::string& out) {
  auto v = json::parse(out);
  return v.ok() ? *v : json::Value();
}

using aq::testing::str;

// Each test calls start() first; until then there is no service, and conversation and messagesPath
// are empty. To cut a run short at a chosen request, killDuring() sets the point and runKilled()
// then starts the program, the two meeting through armed and victim. Later cli() calls work on the
// same home, so they find the state the dead process left.
class MediaE2ETest : public ::testing::Test {
 protected:
  // A fresh service (HTTPS with the edge when tls) and an agent enrolled on it by `setup`.
  void start(bool tls) {
    svc.emplace(LocalService::Options{tls ? TestServer::Tls::Trusted : TestServer::Tls::None});
    ProgramOptions opts = options();
    opts.env["AGENT_QUORVEL_INVITE"] = svc->createInvitation();
    // No profile is named, so setup writes to "default", the directory profileDir() points to.
    ProgramResult setup = aq::testing::runProgram(AQ_EXECUTABLE, {"setup", "--server", svc->url()}, opts);
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    conversation = svc->agentConversationId(svc->agentIds().back());
    ASSERT_FALSE(conversation.empty());
    messagesPath = "/v1/conversations/" + conversation + "/messages";
  }

  ProgramOptions options() const {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = tmp.sub("home");
    opts.env["SSL_CERT_FILE"] = aq::testing::TestCa::shared().caPemPath();
    opts.env["http_proxy"] = std::nullopt;
    opts.env["https_proxy"] = std::nullopt;
    return opts;
  }

  ProgramResult cli(const std::vector<std::string>& args) {
    return aq::testing::runProgram(AQ_EXECUTABLE, args, options());
  }

  std::string profileDir() const { return tmp.sub("home") + "/profiles/default"; }

  std::string outboxState(const std::string& cmid) const {
    // The record's name is derived from the conversation and the client message id, so a rerun
    // with the same pair meets the same record. It is read straight from disk, as the last process
    // left it.
    std::string text = contentsOf(profileDir() + "/" + kMediaOutboxDir + "/" + mediaOutboxName(conversation, cmid));
    return str(jsonLine(text), "state");
  }

  // The next request with this method and path is carried out, and the
  // program started by runKilled dies before it hears the answer.
  void killDuring(const std::string& method, const std::string& path) {
    // The hook stays registered after its kill. What makes it fire once is armed: the first
    // matching answer after runKilled() takes the flag, and the rerun's request to the same path
    // passes through untouched.
    svc->rewriteAnswers(method, path, [this](json::Value&) {
      if (!armed.exchange(false)) return;
      auto deadline = std::chrono::steady_clock::now() + 20s;
      while (victim.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // The exchange clears victim, so a later call cannot signal a pid that is already gone. The
      // test for a positive pid matters, because kill() with 0 would hit the test's own process
      // group.
      if (int pid = victim.exchange(0); pid > 0) ::kill(pid, SIGKILL);
    });
  }

  ProgramResult runKilled(const std::vector<std::string>& args) {
    // Armed before the start, because the request may reach the service before the pid is stored
    // in the next lines. In that case the hook holds the answer back, for up to 20 seconds, until
    // victim is set.
    armed = true;
    auto running = aq::testing::startProgram(AQ_EXECUTABLE, args, options());
    victim = running.pid();
    ProgramResult r = running.wait();
    // Also catches a request that never came: the program would then end by itself, with an exit
    // code instead of this signal.
    EXPECT_EQ(r.signal, SIGKILL) << "exit " << r.exitCode << ": " << r.err;
    return r;
  }

  std::vector<std::string> mediaSend(const std::string& cmid, const std::string& path) const {
    return {"media_send", "--conversation-id", conversation, "--id", cmid, "--path", path, "--media-kind", "image"};
  }
  // No media kind is given, so the file goes out as a document. Its outbox record is still found
  // by conversation and message id, so outboxState() serves both kinds of send.
  std::vector<std::string> fileSend(const std::string& cmid, const std::string& path) const {
    return {"file", "send", "--conversation-id", conversation, "--client-message-id", cmid, "--path", path};
  }

  // Counts what the service stored, which can differ from the number of upload requests: a refused
  // request adds to requestCount but not to this.
  std::size_t storedFiles() {
    ProgramResult list = cli({"file", "list", "--conversation-id", conversation});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    json::Value v = jsonLine(list.out);
    return v.find("items") ? v.find("items")->size() : 0;
  }
  // Messages held, not posts received. Two posts with one client message id leave a single message
  // here.
  std::size_t postedMessages() { return svc->messages(conversation).size(); }

  aq::testing::TempDir tmp;
  // Optional because each test chooses plain HTTP or HTTPS, and the service is built only once
  // start() knows which.
  std::optional<LocalService> svc;
  std::string conversation;
  std::string messagesPath;
  // Atomic because the hook runs on the service's side while the test thread is blocked in
  // running.wait().
  std::atomic<bool> armed{false};
  std::atomic<int> victim{0};
};

TEST_F(MediaE2ETest, FileCommandsMoveFilesAndRefuseBadInput) {
  start(false);
  writeFileOrDie(tmp.sub("report.txt"), "quarterly numbers");
  ProgramResult up = cli({"file", "upload", "--path", tmp.sub("report.txt"), "--conversation-id", conversation});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  json::Value file = jsonLine(up.out);
  std::string id = str(file, "id");
  EXPECT_EQ(str(file, "sha256"), sha256Hex("quarterly numbers"));

  ProgramResult down = cli({"file", "download", "--file-id", id, "--path", tmp.sub("copy.txt")});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  // "quarterly numbers" is 9 + 1 + 7 = 17 bytes. Both sides are parsed first, so the line end of
  // the output does not count.
  EXPECT_EQ(jsonLine(down.out), jsonLine(R"({"path":")" + tmp.sub("copy.txt") + R"(","size":17})"));
  EXPECT_EQ(contentsOf(tmp.sub("copy.txt")), "quarterly numbers");

  // Refusals: exact messages, and nothing half-written left behind.
  aq::testing::sparseFileOrDie(tmp.sub("huge.bin"), kMaxTransferBytes + 1);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The limits are tried one step past the edge: huge.bin is one byte over kMaxTransferBytes and
  // the long id has 151 bytes where 150 are allowed. "01" is refused for its form, although it
  // would read as the positive number 1. Each line is the whole of standard error without its LF.
  const Case cases[] = {
      {{"file", "upload", "--path", tmp.sub("huge.bin")}, "upload must be a regular file no larger than 100 MiB"},
      {{"file", "upload"}, "path is required"},
      {{"file", "upload", "--path", tmp.sub("report.txt"), "--media-kind", "audio"}, "media_kind must be image or video"},
      {{"file", "download", "--file-id", id, "--path", tmp.sub("copy.txt")},
       "open " + tmp.sub("copy.txt") + ": File exists"},
      {{"file", "download", "--file-id", "no-such-file", "--path", tmp.sub("none.txt")}, "API 404: not_found"},
      {{"file", "download", "--file-id", id, "--file-version", "01", "--path", tmp.sub("v.txt")},
       "version must be a positive integer"},
      {{"file", "download", "--file-id", id, "--preview", "yes", "--path", tmp.sub("p.txt")},
       "preview must be true or false"},
      {{"file", "send", "--conversation-id", conversation, "--id", std::string(151, 'i'), "--path", tmp.sub("report.txt")},
       "client_message_id must be at most 150 UTF-8 bytes"},
      {{"media_send", "--conversation-id", conversation, "--id", "m", "--path", tmp.sub("huge.bin"), "--media-kind", "video"},
       "media must be an explicitly selected nonempty regular file no larger than 100 MiB"},
      {{"avatar_set", "--file", tmp.sub("report.txt")}, "avatar must contain PNG or JPEG image data"},
  };
  for (const auto& c : cases) {
    ProgramResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.line;
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The refused download onto an existing name must leave the old contents as they were.
  EXPECT_EQ(contentsOf(tmp.sub("copy.txt")), "quarterly numbers");
  for (const char* left : {"none.txt", "v.txt", "p.txt"}) EXPECT_FALSE(pathExists(tmp.sub(left))) << left;
  // Still the single upload from the top of the test, so the refused uploads and sends were all
  // stopped before they made a file request.
  EXPECT_EQ(svc->requestCount("POST", "/v1/files"), 1u);
}

// The temporary files of downloads in dir.
std::vector<std::string> downloadTemps(const std::string& dir) {
  // Looks at this directory only, not below it, and in no fixed order, so callers use just the
  // number of names. The prefix has to match the one the program gives its temporary files.
  std::vector<std::string> temps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".aq-download-")) temps.push_back(name);
  }
  return temps;
}

// A download ended by a signal before its answer, part-way through the bytes
// and close to the end leaves nothing under the requested name; a signal the
// program can see takes the temporary file too, and the next download into
// the directory clears what a kill left. The rerun then succeeds.
TEST_F(MediaE2ETest, InterruptedDownloadLeavesNothingUnderItsName) {
  start(false);
  // 40 chunks of 64 KiB make 2,621,440 bytes. At 40 ms a chunk the slow answer takes over a
  // second, which leaves room to land a signal at a chosen place.
  constexpr int kChunks = 40;
  const std::string chunk(64 << 10, 'd');
  // These three are shared between the handler, which runs on the service's side, and the test
  // thread that polls or sets them.
  std::atomic<int> sent{0};
  std::atomic<int> requested{0};
  std::atomic<bool> slow{true};
  // A file the service knows, whose content then comes from a slow stand-in.
  writeFileOrDie(tmp.sub("source.bin"), "s");
  ProgramResult up = cli({"file", "upload", "--path", tmp.sub("source.bin"), "--conversation-id", conversation});
  ASSERT_EQ(up.exitCode, 0) << up.err;
  const std::string id = str(jsonLine(up.out), "id");
  // Registered after the upload, because the path contains the id that the upload returned.
  svc->server().on("GET", "/v1/files/" + id + "/content", [&](const aq::testing::ReceivedRequest&) {
    sent = 0;
    ++requested;
    aq::testing::Reply r;
    r.headers.add("Content-Type", "application/octet-stream");
    // Before the first chunk the answer waits, so the program sits inside the
    // request with its temporary file made.
    if (slow) r.delay = 300ms;
    // left is a copy inside the lambda, so each answer counts down from 40 by itself: forty calls
    // return a chunk and the next returns nullopt, which ends the body. sent is shared and only
    // tells the test how far the answer has come.
    r.stream = [&, left = kChunks]() mutable -> std::optional<std::string> {
      if (left-- == 0) return std::nullopt;
      ++sent;
      return chunk;
    };
    if (slow) r.chunkDelay = 40ms;
    return r;
  });

  const std::string dir = tmp.sub("downloads");
  std::filesystem::create_directories(dir);
  struct Point {
    const char* name;
    int afterChunks;  // -1: before the answer starts
  };
  // The last point is 36 of 40 chunks: late, but with up to four chunks still to come the download
  // cannot have finished when the signal arrives.
  const Point points[] = {{"before the answer", -1}, {"after the first bytes", 1}, {"near the end", kChunks - 4}};
  int run = 0;
  for (int sig : {SIGKILL, SIGINT, SIGTERM, SIGHUP}) {
    for (const Point& point : points) {
      SCOPED_TRACE(std::string(strsignal(sig)) + ", " + point.name);
      // Four signals at three points give twelve runs, file-0 to file-11. Each needs its own name,
      // because the rerun completes the file and a download refuses a name that exists.
      const std::string target = dir + "/file-" + std::to_string(run++);
      // The previous rerun leaves sent at 40 and requested at 2. Without the reset reached() could
      // hold before the new program has done anything.
      sent = 0;
      requested = 0;
      auto running = aq::testing::startProgram(
          AQ_EXECUTABLE, {"file", "download", "--file-id", id, "--path", target}, options());
      auto deadline = std::chrono::steady_clock::now() + 20s;
      // The request has reached the service, so the program is past making
      // its temporary file and guarding it.
      auto reached = [&] {
        if (requested.load() == 0 || downloadTemps(dir).empty()) return false;
        // A negative afterChunks asks for no chunks at all; the 300 ms before the answer starts is
        // then the window in which the signal has to land.
        return point.afterChunks < 0 || sent.load() >= point.afterChunks;
      };
      while (!reached() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
      // Fatal, so that a run which never got to its point is not signalled at some other one.
      ASSERT_TRUE(reached());
      ::kill(running.pid(), sig);
      ProgramResult r = running.wait();
      // Holds for the catchable signals too: after removing its temporary file the program must
      // still die of the signal, not exit with a code, so that its parent sees what happened.
      EXPECT_EQ(r.signal, sig) << "exit " << r.exitCode << ": " << r.err;
      EXPECT_FALSE(pathExists(target));
      if (sig == SIGKILL) {
        // Exactly one also shows that the leftover of the round before is gone; otherwise they
        // would add up.
        EXPECT_EQ(downloadTemps(dir).size(), 1u);
      } else {
        EXPECT_TRUE(downloadTemps(dir).empty());
      }

      // The rerun gets the answer without delays. slow goes back to true before any check, so the
      // next round is slow again.
      slow = false;
      ProgramResult again = cli({"file", "download", "--file-id", id, "--path", target});
      slow = true;
      ASSERT_EQ(again.exitCode, 0) << again.err;
      EXPECT_EQ(std::filesystem::file_size(target), kChunks * chunk.size());
      EXPECT_TRUE(downloadTemps(dir).empty());
    }
  }
}

TEST_F(MediaE2ETest, EdgeFilesRoundTripOverHttps) {
  start(true);
  // Exactly kEdgeDocumentBytes, and the count below shows that this size already goes through the
  // edge.
  std::string doc(kEdgeDocumentBytes, 'e');
  writeFileOrDie(tmp.sub("big.doc"), doc);
  ProgramResult sent = cli(fileSend("doc-1", tmp.sub("big.doc")));
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(svc->requestCount("POST", "/edge/upload"), 1u);
  std::string id = str(*jsonLine(sent.out).find("body"), "file_id");

  ProgramResult down = cli({"file", "download", "--file-id", id, "--path", tmp.sub("back.doc")});
  ASSERT_EQ(down.exitCode, 0) << down.err;
  // Checked on contents as well as on the edge's request count, so both directions have to use the
  // edge and keep the bytes.
  EXPECT_EQ(contentsOf(tmp.sub("back.doc")), doc);
  EXPECT_EQ(svc->requestCount("GET", "/edge/files/" + id + "/content"), 1u);
}

TEST_F(MediaE2ETest, KilledWhileUploadingIsRefusedInsteadOfUploadedAgain) {
  start(false);
  writeFileOrDie(tmp.sub("shot.png"), aq::testing::pngBytes(320, 200));
  killDuring("POST", "/v1/files");
  runKilled(mediaSend("cm-uploading", tmp.sub("shot.png")));
  // The state is saved before the request leaves, so it survives the kill and tells the next run
  // that an upload may have happened.
  EXPECT_EQ(outboxState("cm-uploading"), "uploading");

  ProgramResult again = cli(mediaSend("cm-uploading", tmp.sub("shot.png")));
  // The file did arrive, but the program cannot know that. A second upload could store it twice,
  // so the rerun stops and leaves the decision to the user.
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err,
            "media upload outcome is uncertain; no automatic upload or message retry was made. Inspect files and send "
            "the confirmed file metadata explicitly\n");
  // One request, one stored file and no message: the rerun neither uploaded again nor posted with
  // a file it was unsure of. The record stays "uploading", so a further run would meet the same
  // state.
  EXPECT_EQ(svc->requestCount("POST", "/v1/files"), 1u);
  EXPECT_EQ(storedFiles(), 1u);
  EXPECT_EQ(postedMessages(), 0u);
  EXPECT_EQ(outboxState("cm-uploading"), "uploading");
}

TEST_F(MediaE2ETest, KilledAfterTheUploadPostsTheMessageOnceOnTheRerun) {
  start(false);
  writeFileOrDie(tmp.sub("shot.png"), aq::testing::pngBytes(320, 200));
  killDuring("POST", messagesPath);
  runKilled(mediaSend("cm-uploaded", tmp.sub("shot.png")));
  // Saved after the upload's answer and before the message post, so the rerun has a file to refer
  // to and can skip the upload.
  EXPECT_EQ(outboxState("cm-uploaded"), "uploaded");
  EXPECT_EQ(postedMessages(), 1u);  // the service took it; the answer never arrived

  ProgramResult again = cli(mediaSend("cm-uploaded", tmp.sub("shot.png")));
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(str(jsonLine(again.out), "kind"), "image");
  EXPECT_EQ(svc->requestCount("POST", "/v1/files"), 1u);
  // Two posts but one message. Repeating the post is harmless because it carries the same client
  // message id, by which the service knows the message again.
  EXPECT_EQ(svc->requestCount("POST", messagesPath), 2u);
  EXPECT_EQ(postedMessages(), 1u);
  EXPECT_EQ(storedFiles(), 1u);
}

TEST_F(MediaE2ETest, KilledWhilePendingUploadsOnceOnTheRerun) {
  start(false);
  writeFileOrDie(tmp.sub("shot.png"), aq::testing::pngBytes(320, 200));
  // A refused upload leaves the record pending.
  svc->injectFailure({"POST", "/v1/files", 403, "forbidden", 1, false});
  ProgramResult refused = cli(mediaSend("cm-pending", tmp.sub("shot.png")));
  EXPECT_EQ(refused.err, "API 403: forbidden\n");
  // A 403 is a clear answer that nothing was stored, unlike the lost answer that leaves
  // "uploading". From "pending" the upload may therefore be tried again.
  ASSERT_EQ(outboxState("cm-pending"), "pending");

  // Killed while it waits for the profile's send lock, the record untouched.
  ASSERT_TRUE(ensurePrivateDir(profileDir()).ok());
  // The test takes the lock that the program needs for sending, so the child cannot move the
  // record on while it is held.
  auto held = lockNamed(profileDir(), kMediaSendLock, false);
  ASSERT_TRUE(held.ok());
  auto waiting = aq::testing::startProgram(AQ_EXECUTABLE, mediaSend("cm-pending", tmp.sub("shot.png")), options());
  // Gives the child time to reach the lock. Nothing signals that it has, but the record reads
  // "pending" in either case.
  std::this_thread::sleep_for(300ms);
  ::kill(waiting.pid(), SIGKILL);
  EXPECT_EQ(waiting.wait().signal, SIGKILL);
  // Has to come before the next send, which needs the same lock.
  held->unlock();
  EXPECT_EQ(outboxState("cm-pending"), "pending");

  ProgramResult sent = cli(mediaSend("cm-pending", tmp.sub("shot.png")));
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  // "uploaded" is also where the record stands after a complete send; the message count below is
  // what shows that the post went out.
  EXPECT_EQ(outboxState("cm-pending"), "uploaded");
  EXPECT_EQ(storedFiles(), 1u);
  EXPECT_EQ(postedMessages(), 1u);
}

TEST_F(MediaE2ETest, DocumentKilledBeforeItsUploadLeftIsUploadedOnce) {
  start(true);
  // The edge takes only larger files here, so the document goes to the service.
  json::Value settings = json::Value::object();
  // With the threshold at twice kEdgeDocumentBytes, the document of kEdgeDocumentBytes used below
  // falls under it.
  settings.set("min_bytes", static_cast<long long>(2 * kEdgeDocumentBytes));
  {
    // This request is made by the test process itself, which does not get the environment from
    // options(), so it needs the test CA for the length of this block.
    aq::testing::ScopedEnv trust("SSL_CERT_FILE", aq::testing::TestCa::shared().caPemPath());
    Profile p;
    p.ServerURL = svc->url();
    json::Value answer;
    ASSERT_TRUE(Client::make(p)->json("POST", "/_emulator/edge", &settings, &answer).ok());
  }
  aq::testing::sparseFileOrDie(tmp.sub("big.doc"), kEdgeDocumentBytes);
  svc->injectFailure({"POST", "/v1/files", 403, "forbidden", 1, false});
  ProgramResult refused = cli(fileSend("doc-pending", tmp.sub("big.doc")));
  EXPECT_EQ(refused.err, "API 403: forbidden\n");
  ASSERT_EQ(outboxState("doc-pending"), "pending");

  // The session request comes after the digest and before the upload.
  killDuring("POST", "/v1/attachment-sessions");
  runKilled(fileSend("doc-pending", tmp.sub("big.doc")));
  // The kill came before any bytes were sent, so unlike a kill during the upload it leaves a state
  // from which the rerun may upload.
  EXPECT_EQ(outboxState("doc-pending"), "pending");

  ProgramResult sent = cli(fileSend("doc-pending", tmp.sub("big.doc")));
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  // Shows that the raised threshold held: the file reached the service directly, and the counts
  // below show that it did so once.
  EXPECT_EQ(svc->requestCount("POST", "/edge/upload"), 0u);
  EXPECT_EQ(storedFiles(), 1u);
  EXPECT_EQ(postedMessages(), 1u);
}

}  // namespace
}  // namespace aq
