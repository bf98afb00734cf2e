// The secure broker as an operator runs it: a process on a loopback port
// with a token file, against the local service. A caller lists the targets,
// requests input, the human fills it, the sweep runs the program once with
// the secret; a vault use then hands a secret stored the same way to an
// approved program. The secrets never show anywhere but where they go.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/core/api_client.h"
#include "client/platform/file_probe.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using namespace std::chrono_literals;

// Tests compare a refused command's whole standard error with this sentence plus a newline, so a
// refusal that also named its cause would fail them.
const std::string kOpaque =
    "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)";
// The two secrets differ, so a copy found in the wrong place shows which path carried it there.
const std::string kSecret = "typed-by-a-human-5hT9";
const std::string kVaultSecret = "kept-in-the-vault-Zq3";
// The caller picks the request ids: the same value goes into the request, the status poll and the
// fill.
const std::string kRequest1 = "11111111111111111111111111111111";
const std::string kRequest2 = "22222222222222222222222222222222";
const std::string kUse = "33333333333333333333333333333333";

// A file that cannot be read gives an empty string, so a caller that needs the file to exist has
// to establish that separately.
std::string slurp(const std::string& path) {
  auto bytes = platform::readFile(path);
  return bytes.ok() ? *bytes : std::string();
}

// Hashes the bytes as they are at the time of the call. Take the digest after the last write to
// the file, because the policy entries pin the program by it.
std::string digestOf(const std::string& path) { return sha256Hex(slurp(path)); }

// Each test gets its own service, temporary directory and enrolled profile "host". The helpers
// collect in `seen` whatever commands and broker answers return, which the long test searches for
// secrets at its end.
class SecureBrokerCliTest : public ::testing::Test {
 protected:
  // The order matters: enrolment comes first because the later steps use the profile directory,
  // then the credential host file is written, initialised and described. The description is
  // registered with the local service as the command printed it, and the conversation id is read
  // back from the enrolled profile.
  void SetUp() override {
    ASSERT_EQ(cli({"setup", "--server", service.url(), "--profile", "host"}).exitCode, 0);
    writePrivate(dir + "/credential-host.json",
                 "{\"host_id\": \"0123456789abcdef0123456789abcdef\", \"key_version\": 1,"
                 " \"owner_id\": \"11111111111111111111111111111111\","
                 " \"conversation_id\": \"22222222222222222222222222222222\","
                 " \"connection_id\": \"33333333333333333333333333333333\","
                 " \"vault_directory\": \"/srv/vault\", \"alias\": \"mail\","
                 " \"protected_files\": {}, \"isolation_verified\": true}\n");
    ASSERT_EQ(cli({"credential-host-init", "--profile", "host"}).exitCode, 0);
    ProgramResult describe = cli({"credential-host-describe", "--profile", "host"});
    ASSERT_EQ(describe.exitCode, 0) << describe.err;
    json::Value registered;
    // The parsed description is a temporary whose address is passed on; it lives until the end of
    // the full expression, so it outlasts the call.
    ASSERT_TRUE(anon().json("POST", "/_emulator/credential-hosts", &*json::parse(describe.out), &registered).ok());
    auto profile = json::parse(slurp(dir + "/profile.json"));
    ASSERT_TRUE(profile.ok());
    conversation = profile->find("conversation_id")->asString();
    ASSERT_FALSE(conversation.empty());
    token = base64UrlEncode(std::string(32, '\x11'));
    tokenFile = tmp.sub("broker.token");
    // The file ends in a newline while call() sends the bare token, so an accepted call also shows
    // that the line ending is not part of the token.
    writePrivate(tokenFile, token + "\n");
    // A free loopback port for the broker.
    { aq::testing::TestServer probe; port = probe.port(); }
  }

  // The profile holds nothing but the server's address, so these calls act outside the enrolled
  // agent. The tests use it for the service's emulator routes.
  Client anon() {
    Profile p;
    p.ServerURL = service.url();
    return std::move(Client::make(p).value());
  }

  ProgramOptions options() {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home;
    o.env["http_proxy"] = std::nullopt;
    // The target's environment is built from nothing: this must not reach it.
    o.env["AQ_HOST_ONLY"] = "host-environment-leak";
    o.timeout = 120s;
    return o;
  }
  // Adds the invitation for every command, though only setup enrols, and keeps both output streams
  // for the final search. The long-running broker is started with options() directly and has its
  // output checked on its own.
  ProgramResult cli(const std::vector<std::string>& args) {
    ProgramOptions o = options();
    o.env["AGENT_QUORVEL_INVITE"] = invite;
    ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, args, o);
    seen += r.out + r.err;
    return r;
  }
  // The mode is set explicitly so that it does not depend on the umask. A failed assertion here
  // leaves only this helper, not the test that called it.
  void writePrivate(const std::string& path, const std::string& text) {
    aq::testing::writeFileOrDie(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  std::vector<std::string> brokerArgs(const std::string& tokenPath) {
    return {"secure-broker", "--profile", "host", "--listen", "127.0.0.1:" + std::to_string(port), "--token-file",
            tokenPath};
  }

  // A transport failure comes back as a default response instead of failing the test, which lets
  // waitListening() poll a port that nobody serves yet.
  http::Response call(const std::string& method, const std::string& target, std::optional<std::string> body = {}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + target;
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.body = body;
    req.timeout = 30s;
    auto res = http::perform(req);
    if (!res.ok()) return http::Response{};
    seen += res->body;
    return *res;
  }
  // Any HTTP status counts as listening, even an error. The pauses add up to 200 × 50 ms = 10 s,
  // plus the time of the calls themselves.
  bool waitListening() {
    for (int i = 0; i < 200; ++i) {
      if (call("GET", "/v1/targets?conversation_id=" + conversation).status != 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Polls the broker's status route until the request reaches the state.
  bool waitState(const std::string& requestId, const std::string& state) {
    // The answer must match to the byte, final newline included. A request that settles in another
    // state is polled until the tries run out, 300 × 100 ms = 30 s of pauses.
    const std::string body = "{\"request_id\":\"" + requestId + "\",\"conversation_id\":\"" + conversation + "\"}";
    for (int i = 0; i < 300; ++i) {
      if (call("POST", "/v1/status", body).body == "{\"request_id\":\"" + requestId + "\",\"state\":\"" + state +
                                                       "\"}\n") {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Plays the human. The value travels through anon() and not call(), and the answer is not added
  // to `seen`, so the test does not itself put the secret into the text it searches later.
  void fill(const std::string& requestId, const std::string& value) {
    json::Value body = json::Value::object();
    body.set("value", value);
    json::Value answer;
    ASSERT_TRUE(anon().json("POST", "/_emulator/secure-inputs/" + requestId + "/fill", &body, &answer).ok());
  }

  // Declaration order matters from here on: `home` is built from `tmp`, `dir` from `home` and
  // `invite` from `service`, and members are initialised in the order they are declared.
  aq::testing::LocalService service;
  aq::testing::TempDir tmp;
  std::string home = tmp.sub("home");
  std::string dir = home + "/profiles/host";
  std::string invite = service.createInvitation();
  std::string conversation;
  std::string token;
  std::string tokenFile;
  uint16_t port = 0;
  std::string seen;
};

// Each case spoils one thing about the token file or the listen address, and the same line must
// come back for all of them.
TEST_F(SecureBrokerCliTest, StartRefusalsAreOneOpaqueLine) {
  // Newlines pad the file to exactly 257 bytes; a token of 43 characters would get 214 of them.
  // The token itself stays valid, so the length is what is refused.
  std::string longFile = tmp.sub("long.token");
  writePrivate(longFile, token + std::string(257 - token.size(), '\n'));
  // The content is the valid token, and only the mode differs from a file the broker accepts: 0644
  // replaces the 0600 that writePrivate() set.
  std::string shared = tmp.sub("shared.token");
  writePrivate(shared, token);
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  for (const std::string& file : {longFile, shared, std::string("relative.token")}) {
    ProgramResult r = cli(brokerArgs(file));
    EXPECT_EQ(r.exitCode, 1) << file;
    EXPECT_EQ(r.err, kOpaque + "\n") << file;
    EXPECT_EQ(r.out, "");
  }
  // The token file is the good one here, so the refusal concerns the listen address, given as a
  // host name instead of a numeric one.
  ProgramResult named = cli({"secure-broker", "--profile", "host", "--listen", "localhost:7000", "--token-file",
                             tokenFile});
  EXPECT_EQ(named.err, kOpaque + "\n");
}

TEST_F(SecureBrokerCliTest, TheWholeRoadFromRequestToProgramAndOnToAVaultUse) {
  // The program that receives the typed secret records what it got.
  const std::string received = tmp.sub("received");
  // The script appends, so a second run would leave a second record instead of overwriting the
  // first. It writes its input, a separator line and then its whole environment.
  const std::string program = tmp.sub("target.sh");
  aq::testing::writeFileOrDie(program, "#!/bin/sh\n{ cat; echo; echo ---; env; } >> '" + received + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  // This program, storing its input into a vault slot.
  const std::string vaults = tmp.sub("vaults");
  ASSERT_EQ(::mkdir(vaults.c_str(), 0700), 0);
  const std::string vault = vaults + "/v";
  ASSERT_EQ(cli({"secure-vault-init", "--vault-dir", vault}).exitCode, 0);
  // The policy names the executable by its resolved path, and the digest below is taken from that
  // same path.
  const std::string self = *platform::resolveLinks(AQ_EXECUTABLE);
  // The approved program of the vault operation.
  const std::string used = tmp.sub("used");
  const std::string approved = tmp.sub("approved.sh");
  aq::testing::writeFileOrDie(approved, "#!/bin/sh\n{ cat; echo; } >> '" + used + "'\n");
  ASSERT_EQ(::chmod(approved.c_str(), 0700), 0);

  // The keys of this object are the target ids that callers name in their requests.
  json::Value policy = json::Value::object();
  json::Value t1 = json::Value::record();
  t1.set("conversation_id", conversation);
  t1.set("title", "Deploy key");
  t1.set("purpose", "sign the release");
  t1.set("destination", "the release signer");
  t1.set("executable", program);
  t1.set("sha256", digestOf(program));
  policy.set("t1", t1);
  json::Value put = json::Value::record();
  put.set("conversation_id", conversation);
  put.set("title", "Vault key");
  put.set("purpose", "keep it");
  put.set("destination", "the vault");
  put.set("executable", self);
  put.set("sha256", digestOf(self));
  // The arguments name only the vault and the slot; the value itself arrives on standard input, as
  // it does for the script of "t1".
  put.set("args", json::Value::array({"secure-vault-put", "--vault-dir", vault, "--slot", "s1"}));
  policy.set("vault-put", put);
  aq::testing::writeFileOrDie(dir + "/secure-targets.json", json::write(policy));
  // The operation is tied to the "vault-put" target and to the same directory and slot, so what
  // that target stores is what the approved program receives.
  json::Value op = json::Value::record();
  op.set("conversation_id", conversation);
  op.set("source_target", "vault-put");
  op.set("title", "Sign in");
  op.set("purpose", "with the stored key");
  op.set("vault_directory", vault);
  op.set("slot", "s1");
  op.set("executable", approved);
  op.set("sha256", digestOf(approved));
  json::Value ops = json::Value::object();
  ops.set("op1", op);
  aq::testing::writeFileOrDie(dir + "/secure-vault-operations.json", json::write(ops));

  // Both policy files are in place before the broker starts. It runs beside the test, and its
  // output is examined once it has ended.
  aq::testing::RunningProgram broker = aq::testing::startProgram(AQ_EXECUTABLE, brokerArgs(tokenFile), options());
  ASSERT_TRUE(waitListening());

  // One broker per profile, refused at once.
  ProgramResult second = cli(brokerArgs(tokenFile));
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, kOpaque + "\n");

  http::Response listed = call("GET", "/v1/targets?conversation_id=" + conversation);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"target_id\":\"t1\""), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"target_id\":\"vault-put\""), std::string::npos) << listed.body;
  // The whole body is compared, so a listing that also revealed the vault directory, the slot or
  // the executable would fail.
  EXPECT_EQ(call("GET", "/v1/vault-operations?conversation_id=" + conversation).body,
            "{\"items\":[{\"operation_id\":\"op1\",\"purpose\":\"with the stored key\",\"title\":\"Sign in\"}]}\n");

  for (const auto& [target, id] : {std::pair<std::string, std::string>{"t1", kRequest1}, {"vault-put", kRequest2}}) {
    http::Response made = call("POST", "/v1/request",
                               "{\"target_id\":\"" + target + "\",\"request_id\":\"" + id +
                                   "\",\"conversation_id\":\"" + conversation + "\"}");
    EXPECT_EQ(made.body, "{\"request_id\":\"" + id + "\",\"state\":\"pending\"}\n") << target;
  }
  // Used before the human filled the slot: refused, nothing runs.
  const std::string useBody = "{\"operation_id\":\"op1\",\"use_id\":\"" + kUse + "\",\"request_id\":\"" + kRequest2 +
                              "\",\"conversation_id\":\"" + conversation + "\"}";
  // The identical body, use id included, succeeds further down, so a refused attempt must not use
  // up the id.
  EXPECT_EQ(call("POST", "/v1/vault-use", useBody).status, 400);

  fill(kRequest1, kSecret);
  fill(kRequest2, kVaultSecret);
  // The sweep applies both without any further call.
  EXPECT_TRUE(waitState(kRequest1, "completed"));
  EXPECT_TRUE(waitState(kRequest2, "completed"));
  const std::string got = slurp(received);
  // The secret has 21 characters and the script's echo ends its line, so the separator is found at
  // 21 and the first 21 characters are compared. A newline added to the secret on the way would
  // move the separator to 22 and fail.
  EXPECT_EQ(got.substr(0, got.find("\n---\n")), kSecret);
  // The search starts just past the first copy, so it catches a second run as well as a secret
  // passed in the environment.
  EXPECT_EQ(got.find(kSecret, kSecret.size()), std::string::npos) << "the program saw the secret twice";
  EXPECT_EQ(got.find("AQ_HOST_ONLY"), std::string::npos);
  EXPECT_EQ(got.find("AGENT_QUORVEL_HOME"), std::string::npos);

  http::Response usedOnce = call("POST", "/v1/vault-use", useBody);
  EXPECT_EQ(usedOnce.body, "{\"state\":\"completed\",\"use_id\":\"" + kUse + "\"}\n");
  // Repeating the use id returns the first answer again, and the single line in the file below
  // shows that the program did not run a second time.
  EXPECT_EQ(call("POST", "/v1/vault-use", useBody).body, usedOnce.body);
  EXPECT_EQ(slurp(used), kVaultSecret + "\n");

  // An interrupt ends it in order, within the grace, saying nothing.
  ASSERT_EQ(::kill(broker.pid(), SIGTERM), 0);
  const auto t0 = std::chrono::steady_clock::now();
  ProgramResult ended = broker.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(ended.err, "");

  // The secrets went only to their programs (and the vault, sealed).
  json::Value traffic;
  ASSERT_TRUE(anon().json("GET", "/_emulator/requests", nullptr, &traffic).ok());
  // Gathers the command output, broker answers, recorded service traffic, profile files and vault
  // files. The two scripts' own records lie outside both directories, so the copies that are meant
  // to exist are not searched.
  std::string everything = seen + json::write(traffic);
  auto names = platform::listDirectory(dir);
  ASSERT_TRUE(names.ok());
  for (const std::string& name : *names) everything += slurp(dir + "/" + name);
  auto sealed = platform::listDirectory(vault);
  ASSERT_TRUE(sealed.ok());
  for (const std::string& name : *sealed) everything += slurp(vault + "/" + name);
  for (const std::string& secret : {kSecret, kVaultSecret}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    // The base64 form is searched too, since an encoded copy would slip past the plain search.
    EXPECT_EQ(everything.find(base64Encode(secret)), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace aq
