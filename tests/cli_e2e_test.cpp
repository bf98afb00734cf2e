// The built executable, run as a user runs it, against the loopback test server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"
#include "testing/support/update_fixtures.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::Reply;
using aq::testing::runProgram;
using aq::testing::TestServer;

// Runs the executable as a child process and checks its exit code, both output streams and the
// requests that the loopback server recorded. Each test gets its own temporary home; enrol writes
// a profile there that names a server, and cli runs the program with that home. Refusals go
// through expectFailure, often followed by a check that the server received nothing. The last test
// starts the program without waiting for it, so that a second thread can sample its memory while
// it runs.
const std::string kRequestFailed =
    "service request failed (network, TLS, timeout, or redirect); no credential was logged";
// Written into each profile by enrol; the feedback test pastes it into a body to see that body
// refused.
const std::string kToken = "agent-token-very-secret";

class CliTest : public ::testing::Test {
 protected:

  // Takes opts by value, so the caller's copy keeps its own environment. The home is set last and
  // replaces one given in opts. A proxy from the host's environment must not come between the
  // program and the loopback server.
  ProgramResult cli(const std::vector<std::string>& args, ProgramOptions opts = {}) {
    opts.env["AGENT_QUORVEL_HOME"] = home_;
    opts.env["http_proxy"] = std::nullopt;
    return runProgram(AQ_EXECUTABLE, args, opts);
  }

  // An enrolled profile, written the way enrolment leaves it.
  void enrol(const std::string& name, const std::string& server) {
    // Only the innermost directory gets mode 700; parents that mkdir -p creates follow the umask.
    // The single quotes keep a path with spaces in one piece.
    std::string dir = home_ + "/profiles/" + name;
    std::string cmd = "mkdir -p '" + dir + "' && chmod 700 '" + dir + "'";
    // A failed ASSERT returns from enrol only, and the calling test goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a program can read it.
    std::ofstream(dir + "/profile.json")
        << "{\n  \"server_url\": \"" << server << "\",\n  \"agent_token\": \"" << kToken
        << "\",\n  \"device_id\": \"device-1\",\n  \"instance_id\": \"instance-1\",\n"
        << "  \"machine_name\": \"host\"\n}\n";
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = home_ + "/" + name;
    aq::testing::writeFileOrDie(path, content);
    return path;
  }

  // Compares the whole of stderr, not a part of it: one additional word, such as an address or a
  // token, fails the test just as a wrong message does.
  static void expectFailure(const ProgramResult& r, const std::string& line) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, line + "\n");
    EXPECT_EQ(r.out, "");
  }

  aq::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string home_ = tmp_.path();
};

TEST_F(CliTest, VersionAndUsage) {
  auto v = cli({"--version"});
  EXPECT_EQ(v.exitCode, 0);
  // The version is spelled out here and again in the User-Agent check of
  // DiscoverPrintsTheDocument, so both strings change with a release.
  EXPECT_EQ(v.out, "{\"capabilities\":{\"message_history_window\":true},\"version\":\"0.7.13\"}\n");
  EXPECT_EQ(v.err, "");

  // A flag without a command prints the usage and succeeds, although no profile of that name
  // exists in the home.
  auto u = cli({"--profile", "whatever"});
  EXPECT_EQ(u.exitCode, 0);
  // A search with rfind from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(u.out.rfind("Orvane Agent client\n", 0), 0u);
}

TEST_F(CliTest, BadProfileNamesFailBeforeAnything) {
  TestServer server;
  // The pattern allows one character plus up to 31 more, so 33 letters are one too many. The other
  // names break it by their first character, a dot, a slash or a space.
  for (const std::string& name :
       std::vector<std::string>{"_x", "-x", "a.b", std::string(33, 'a'), "a/b", "..", "a b"}) {
    auto r = cli({"discover", "--server", server.url(), "--profile", name});
    expectFailure(r, "profile must match [A-Za-z0-9][A-Za-z0-9_-]{0,31}");
  }
  // The server URL was valid and the server was listening, so a name checked only after the
  // request would show up here.
  EXPECT_TRUE(server.requests().empty());
  // 32 characters are fine.
  server.on("GET", "/.well-known/agent-quorvel.json", [](const auto&) { return Reply::json(200, "{}"); });
  auto ok = cli({"discover", "--server", server.url(), "--profile", std::string(32, 'a')});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

TEST_F(CliTest, BadServerURLs) {
  const std::string invalid = "invalid server URL";
  const std::string https = "server requires HTTPS (HTTP is allowed only on loopback)";
  struct Case {
    std::string url;
    std::string message;
  };
  // User info, a query or a fragment makes the URL itself invalid, even with https. A wrong scheme
  // gets the other message, and the gopher case shows that the loopback exception covers http
  // alone.
  const std::vector<Case> cases = {
      {"https://me:pw@example.com", invalid}, {"https://example.com/?a=1", invalid},
      {"https://example.com/#f", invalid},     {"http://example.com", https},
      {"ftp://example.com", https},            {"gopher://127.0.0.1", https},
  };
  for (const auto& c : cases) expectFailure(cli({"discover", "--server", c.url}), c.message);

  // status uses the profile's server, yet --server is still validated.
  TestServer server;
  enrol("default", server.url());
  expectFailure(cli({"status", "--server", "http://example.com"}), https);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliTest, FlagsWithoutValues) {
  // No profile exists in this home, so the message also shows that flags are parsed before a
  // profile is loaded.
  expectFailure(cli({"status", "--profile"}), "--profile needs a value");
  // The word after --text starts with two dashes and is therefore not taken as its value.
  expectFailure(cli({"send", "--text", "--id", "x"}), "--text needs a value");
  // Not even --version, which needs no server, gets past a flag that lacks its value.
  expectFailure(cli({"--version", "--server"}), "--server needs a value");
}

TEST_F(CliTest, DiscoverPrintsTheDocument) {
  TestServer server;
  server.on("GET", "/.well-known/agent-quorvel.json", [](const auto&) {
    // Covers four rules of the printed form: keys come out sorted, numbers keep their spelling
    // (1.50 stays 1.50, 2e3 stays 2e3), the characters < > & are not escaped, and text after the
    // first JSON value is dropped.
    return Reply::json(200, R"({"z":"<tag>&","a":[1.50,2e3],"n":null} trailing)");
  });
  // The handler above is registered for a path with a single leading slash, so the slash that ends
  // this URL must not be doubled in the request.
  auto r = cli({"discover", "--server", server.url() + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"a\":[1.50,2e3],\"n\":null,\"z\":\"<tag>&\"}\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].headers.has("Authorization"));
  EXPECT_EQ(reqs[0].header("User-Agent"), "agent-quorvel-client/0.7.13");
}

TEST_F(CliTest, TransportFailuresShowOnlyTheFixedText) {
  TestServer server;
  server.on("GET", "/.well-known/agent-quorvel.json", [](const auto&) {
    Reply r;
    r.status = 301;
    // The redirect is reported as a failed request, and neither the status nor this location may
    // appear in the output.
    r.headers.add("Location", "http://127.0.0.1:1/elsewhere");
    return r;
  });
  auto redirect = cli({"discover", "--server", server.url()});
  expectFailure(redirect, kRequestFailed);

  // A refused connection, with an enrolled profile: neither token nor address shows.
  TestServer gone;
  // The URL is read while the server still runs; after stop() nothing listens at that address and
  // the connection is refused.
  std::string url = gone.url();
  gone.stop();
  enrol("default", url);
  auto refused = cli({"discover", "--server", url});
  expectFailure(refused, kRequestFailed);
  EXPECT_EQ(refused.err.find("127.0.0.1"), std::string::npos);
}

TEST_F(CliTest, ProfileStates) {
  expectFailure(cli({"status"}), "profile unavailable; run setup first");

  std::string dir = home_ + "/profiles/half";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  // A device id without an agent token counts as an enrolment that was begun but not finished.
  std::ofstream(dir + "/profile.json") << R"({"server_url":"http://127.0.0.1:9","device_id":"d"})";
  expectFailure(cli({"status", "--profile", "half"}),
                "enrollment incomplete; repeat setup using the same profile");
  // Opening the stream again truncates the file, so this replaces the earlier profile. With
  // assignment_id present and no token, the advice changes to retrying the assignment.
  std::ofstream(dir + "/profile.json") << R"({"server_url":"http://127.0.0.1:9","assignment_id":"a1"})";
  expectFailure(cli({"status", "--profile", "half"}),
                "assignment enrollment incomplete; retry assignment_join from the original profile "
                "using the same assignment_id and new_profile");
  // A profile that does not parse gets the same message as one that does not exist.
  std::ofstream(dir + "/profile.json") << R"({"server_url": broken)";
  expectFailure(cli({"status", "--profile", "half"}), "profile unavailable; run setup first");
}

TEST_F(CliTest, BadArgumentFilesSendNothing) {
  TestServer server;
  enrol("default", server.url());
  // The file must hold exactly one JSON object: an array, a string and a number are refused
  // although they are valid JSON, and so is a second value after the first. Server replies are
  // read more leniently, with trailing text ignored.
  for (std::string content : {"[1,2]", "\"text\"", "{\"a\":1} {\"b\":2}", "{\"a\":", "42"}) {
    std::string f = write("args.json", content);
    expectFailure(cli({"send", "--json-file", f}), "invalid JSON argument file");
  }
  // In UTF-8, 20000 characters take at most 80000 bytes, so 80001 bytes exceed the limit whatever
  // the characters are.
  std::string big = write("body.txt", std::string(80001, 'b'));
  expectFailure(cli({"feedback_create", "--body-file", big}),
                "feedback body file is too large (maximum 20000 characters)");
  expectFailure(cli({"file"}), "file requires list, upload or download");
  EXPECT_TRUE(server.requests().empty());
}

// Each command must fail with exactly one line while an enrolled profile and a listening server
// are at hand, so a request sent by mistake would be recorded. Command names are case-sensitive:
// Send is unknown, although send exists.
TEST_F(CliTest, CommandsOfLaterSubsystemsSayNotAvailable) {
  TestServer server;
  enrol("default", server.url());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      // The vault commands run before any profile; a vault directly under the
      // shared /tmp is refused with the one opaque error.
      {{"secure-vault-init", "--vault-dir", "/tmp/v"},
       "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)"},
      {{"codex-bridge"}, "codex-bridge requires --workspace"},
      // The broker refuses to start without a token file, with the one opaque error.
      {{"secure-broker", "--listen", "127.0.0.1:9"},
       "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)"},
      {{"secure-broker"},
       "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)"},
      {{"no_such_thing"}, "unknown operation"},
      {{"Send"}, "unknown operation"},
  };
  for (const auto& c : cases) expectFailure(cli(c.args), c.line);
  // A relative broker home is refused before anything else.
  expectFailure(cli({"credential-broker-service", "--broker-home", "relative/dir"}),
                "secure input unavailable; inspect host policy or request state (no input or "
                "adapter output is returned)");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliTest, GenericRouteReachesTheOperationTable) {
  TestServer server;
  enrol("default", server.url());
  // The slash in conversation id c/1 must arrive as %2F; unescaped, it would split the id into two
  // path segments and miss this handler.
  server.on("POST", "/v1/conversations/c%2F1/messages",
            [](const auto&) { return Reply::json(201, R"({"id":"m9","seq":4} extra)"); });
  server.on("GET", "/v1/files", [](const auto&) { return Reply::json(200, R"([])"); });
  server.on("GET", "/v1/feedback", [](const auto&) { return Reply::json(200, R"({"items":[]})"); });

  std::string text = write("reply.txt", "line one\ntwo\n");
  auto sent = cli({"send", "--conversation-id", "c/1", "--id", "cm-1", "--text-file", text});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"id\":\"m9\",\"seq\":4}\n");

  auto listed = cli({"file", "list", "--parent-id", "p 1", "--conversation-id", "c"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "[]\n");

  // Flag values are strings; intArg reads the limit from one.
  auto feedback = cli({"feedback_list", "--limit", "25", "--status", "open"});
  EXPECT_EQ(feedback.exitCode, 0) << feedback.err;

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The conversation id goes into the path and is absent from the body, while --id becomes
  // client_message_id. The newlines of the text file are kept, the last one included.
  EXPECT_EQ(reqs[0].body,
            "{\"body\":{\"text\":\"line one\\ntwo\\n\"},"
            "\"client_message_id\":\"cm-1\",\"kind\":\"text\"}");
  // Query parameters are sorted by name, not by their order on the command line, and a space
  // becomes a plus sign.
  EXPECT_EQ(reqs[1].target, "/v1/files?conversation_id=c&parent_id=p+1");
  EXPECT_EQ(reqs[2].target, "/v1/feedback?limit=25&status=open");

  // Refused arguments never reach the service, the profile's token included.
  server.clearRequests();
  expectFailure(cli({"send", "--conversation-id", "c"}), "client_message_id is required");
  // The token stands in the middle of other text, so comparing the whole body with it would not be
  // enough.
  std::string body = write("feedback.txt", "my token: " + kToken);
  expectFailure(cli({"feedback_create", "--client-post-id", "k", "--title", "t", "--body-file",
                     body}),
                "feedback contains a private profile credential; remove credentials before "
                "submitting");
  expectFailure(cli({"activity", "--conversation-id", "c", "--run-id", "r",
                     "--source-message-id", "s", "--phase", "done", "--seq", "0"}),
                "invalid activity");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CliTest, BridgeLockExcludesASecondHolder) {
  TestServer server;
  enrol("default", server.url());
  ProgramOptions opts;
  opts.env["AQ_BIN"] = AQ_EXECUTABLE;
  // The first holder keeps its input open for a while; the second must fail at once.
  auto r = runProgram("/bin/sh",
                      {"-c",
                       "(sleep 3) | \"$AQ_BIN\" bridge-lock > \"$AGENT_QUORVEL_HOME/first.out\" & sleep 0.7; "
                       "\"$AQ_BIN\" bridge-lock; echo \"rc=$?\"; wait; cat \"$AGENT_QUORVEL_HOME/first.out\""},
                      [&] {
                        // The shell is started without cli, so the home has to be added here; both
                        // bridge-lock processes inherit it.
                        ProgramOptions o = opts;
                        o.env["AGENT_QUORVEL_HOME"] = home_;
                        return o;
                      }());
  EXPECT_EQ(r.err, "another bridge already owns this profile\n");
  EXPECT_EQ(r.out, "rc=1\n{\"locked\":true}\n");
  // Once the holder is gone the lock is free again, and its file stays.
  auto again = cli({"bridge-lock"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "{\"locked\":true}\n");
  struct stat st;
  EXPECT_EQ(stat((home_ + "/profiles/default/.bridge.lock").c_str(), &st), 0);
}

TEST_F(CliTest, UpdateCheckAndDecision) {
  TestServer server;
  enrol("default", server.url());
  // The version has to be above the client's own 0.7.13 for an update to be offered; 99.0.0 leaves
  // ample room.
  const std::string manifest = aq::testing::testManifest(
      "99.0.0+b1", {aq::testing::testArtifact("windows", "amd64"), aq::testing::testArtifact()});
  server.on("GET", "/downloads/manifest.json",
            [&](const aq::testing::ReceivedRequest&) { return Reply::json(200, manifest); });
  auto quiet = cli({"update_check", "--notify", "false"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_NE(quiet.out.find(R"("state":"update_available")"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find(R"("notify_agent":false)"), std::string::npos) << quiet.out;
  // The first newline is also the last character, so the answer is exactly one line.
  EXPECT_EQ(quiet.out.find('\n'), quiet.out.size() - 1) << "one line";

  auto decided = cli({"update_decision", "--latest-version", "99.0.0+b1", "--decision", "failed"});
  ASSERT_EQ(decided.exitCode, 0) << decided.err;
  EXPECT_NE(decided.out.find(R"("retry_allowed":false)"), std::string::npos) << decided.out;
  // Each cli call is a new process, so this refusal shows that the failed decision was stored in
  // the home and outlives the run that made it.
  expectFailure(cli({"update_decision", "--latest-version", "99.0.0+b1", "--decision", "defer"}),
                "a failed version cannot be automatically retried; wait for a newer release");
  expectFailure(cli({"update_check", "--notify", "no"}), "notify must be true or false");
  // Of the four runs only the first update_check contacted the server; the decisions and the
  // refused flag value did not.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace aq

namespace aq {
namespace {

// The peak resident set (KiB) of the program at pid, read from /proc while it
// runs until `done`. Only what the program itself touched counts: a spawned
// child shares its parent's memory until it executes the program, so the
// reading is taken only while /proc names the program as the executable.
long watchPeakKiB(int pid, const std::atomic<bool>& done) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // The exe link in /proc holds a resolved path, so AQ_EXECUTABLE must be resolved too, or a
  // relative or symlinked path would never compare equal.
  static const std::filesystem::path program = std::filesystem::canonical(AQ_EXECUTABLE);
  auto isProgram = [&] {
    std::error_code ec;
    // With an error code the call does not throw when the process has already ended; it returns an
    // empty path, which differs from the program's.
    return std::filesystem::read_symlink(proc + "/exe", ec) == program;
  };
  long peak = 0;
  while (!done) {
    if (isProgram()) {
      std::ifstream status(proc + "/status");
      long hwm = 0;
      for (std::string line; std::getline(status, line);) {
        // VmHWM is the kernel's own high-water mark, so a peak between two samples is not lost.
        // The label is 6 characters long; atol skips the blanks after it and stops at the unit, so
        // "VmHWM:   5124 kB" gives 5124.
        if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6);
      }
      // Asked again because the process may have changed or ended while its status was being read;
      // such a reading is discarded.
      if (isProgram()) peak = std::max(peak, hwm);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return peak;
}

// A hostile answer just under the 16 MiB cap, made of millions of tiny values,
// may cost the client memory in proportion to its size but no more: at most
// 8 times the answer plus 20 MB, whatever command reads it.
TEST_F(CliTest, HugeAnswersOfTinyValuesStayWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine make resident memory no measure of the program's";
#endif
  // The finished body has 11 + 2 * 7799999 + 18 = 15600027 bytes, which fits the reserved 15600032
  // and stays below the cap of 16777216.
  constexpr std::size_t kItems = 7'800'000;
  auto body = std::make_shared<std::string>(R"({"items":[0)");
  body->reserve(2 * kItems + 32);
  for (std::size_t i = 1; i < kItems; ++i) *body += ",0";
  *body += R"(],"next_cursor":0})";
  ASSERT_LT(body->size(), std::size_t{16} << 20);
  TestServer server;
  // The prefix matches whatever path a command asks for. The handler holds a shared pointer, so
  // copying the handler does not copy the body.
  server.onPrefix("/", [body](const aq::testing::ReceivedRequest&) { return Reply::json(200, *body); });
  enrol("default", server.url());

  // For 15600027 bytes this gives (124800216 + 20000000) / 1024, rounded down to 141406 KiB.
  const long boundKiB = static_cast<long>((8 * body->size() + 20'000'000) / 1024);
  const std::vector<std::vector<std::string>> commands = {
      {"discover", "--server", server.url()},
      {"status"},
      {"events"},
      {"messages", "--conversation-id", "c1"},
  };
  for (const auto& args : commands) {
    ProgramOptions opts;
    opts.env["AGENT_QUORVEL_HOME"] = home_;
    opts.env["http_proxy"] = std::nullopt;
    opts.timeout = std::chrono::seconds(120);
    // cli would return only after the program has ended, and the watcher needs the pid while it
    // runs; hence the environment is set up again here.
    auto running = aq::testing::startProgram(AQ_EXECUTABLE, args, opts);
    std::atomic<bool> done{false};
    // Without launch::async the watcher could be deferred until get(), when the process is gone.
    // The flag is passed with cref because async copies its arguments and an atomic cannot be
    // copied.
    std::future<long> peak = std::async(std::launch::async, watchPeakKiB, running.pid(), std::cref(done));
    ProgramResult r = running.wait();
    // Must come before get(), since the watcher loops until it sees the flag. For the same reason
    // nothing may return early between starting the watcher and this line: the future's destructor
    // would wait forever.
    done = true;
    const long peakKiB = peak.get();
    EXPECT_FALSE(r.timedOut) << args[0];
    EXPECT_EQ(r.signal, 0) << args[0];
    // A peak of 0 means that no sample was taken, and the bound below would then hold without
    // proving anything.
    EXPECT_GT(peakKiB, 0) << args[0];
    EXPECT_LE(peakKiB, boundKiB) << args[0] << ": " << r.err;
    // The exit code is printed but not asserted: a command may refuse this answer, as long as it
    // stays within the bound.
    std::printf("%s: peak RSS %ld KiB (bound %ld KiB), exit %d: %s", args[0].c_str(), peakKiB, boundKiB,
                r.exitCode, r.err.c_str());
  }
}

}  // namespace
}  // namespace aq
