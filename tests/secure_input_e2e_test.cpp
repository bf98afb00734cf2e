// The whole road of a secure input through the built executable: an enrolled
// credential host requests input for a pinned recording program, the human
// fills the form on the service, and an explicit secure_input_apply runs the
// program once with the secret; a kill of the applying process while the
// program runs never leads to a second run. The secret shows in no output,
// record or service state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/json.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/secure_input_fixtures.h"

namespace aq {
namespace {

using aq::testing::controlCall;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;

// TearDown looks for this text verbatim, so it must stay distinctive enough never to turn up in
// ordinary output, file names or ids.
constexpr const char* kSecret = "e2e-Secret-Value-7781";
const std::string kOpaque =
    "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)";

// A file that can't be read comes back as an empty string, so a comparison with expected content
// fails as a plain mismatch instead of stopping the test.
std::string slurp(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : std::string();
}

class SecureInputCliTest : public ::testing::Test {
 protected:
  // The order matters: setup creates the profile whose conversation_id goes into both policy
  // entries, and the host must be initialised before describe can print what the service is told
  // about it. Any failed ASSERT here ends the preparation and the test body is not run.
  void SetUp() override {
    ProgramResult setup = cli({"setup", "--server", service.url(), "--profile", "host"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    auto profile = json::parse(slurp(dir + "/profile.json"));
    ASSERT_TRUE(profile.ok());
    conversation = profile->find("conversation_id")->asString();
    aq::testing::writeFileOrDie(dir + "/credential-host.json",
                                "{\"host_id\": \"0123456789abcdef0123456789abcdef\", \"key_version\": 1,"
                                " \"owner_id\": \"11111111111111111111111111111111\","
                                " \"conversation_id\": \"22222222222222222222222222222222\","
                                " \"connection_id\": \"33333333333333333333333333333333\","
                                " \"vault_directory\": \"/srv/vault\", \"alias\": \"secure\"}\n");
    ASSERT_EQ(::chmod((dir + "/credential-host.json").c_str(), 0600), 0);
    ASSERT_EQ(cli({"credential-host-init", "--profile", "host"}).exitCode, 0);
    ProgramResult describe = cli({"credential-host-describe", "--profile", "host"});
    ASSERT_EQ(describe.exitCode, 0) << describe.err;
    // The JSON printed by describe is posted as it stands, which makes this host known to the
    // service before any test requests an input.
    controlCall(service, "POST", "/_emulator/credential-hosts", *json::parse(describe.out));

    // Both programs record under the same base path, so the .runs file is read the same way
    // whichever target ran. Each test has its own temporary directory, so records of two tests
    // can't mix.
    aq::testing::writeRecordingTarget(deployExe, base);
    // This one kills the process applying it, as a crash would, then exits.
    aq::testing::writeRecordingTarget(crashExe, base, "kill -9 $PPID");
    // The keys are the names that requestInput passes as --target-id; each entry ties one program
    // to the conversation of this profile.
    json::Value policy = json::Value::object();
    policy.set("deploy", aq::testing::targetEntry(conversation, deployExe, json::Value::array()));
    policy.set("crash", aq::testing::targetEntry(conversation, crashExe, json::Value()));
    aq::testing::writeFileOrDie(dir + "/secure-targets.json", json::write(policy, {.escapeHTML = false, .indent = 2}));
  }

  // Every command is a process of its own, so state passes between calls only through the home
  // directory and the service. Run new commands through here too: TearDown can search only the
  // output collected in seen.
  ProgramResult cli(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home;
    o.env["AGENT_QUORVEL_INVITE"] = invite;
    // A marker for the applying process alone; the first test checks that the recorded program
    // environment lacks it.
    o.env["AQ_E2E_HOST_ONLY"] = "host-environment-value";
    o.env["http_proxy"] = std::nullopt;
    ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, args, o);
    seen += r.out + r.err;
    return r;
  }

  ProgramResult requestInput(const std::string& target, const std::string& id) {
    return cli({"secure_input_request", "--profile", "host", "--target-id", target, "--request-id", id});
  }
  ProgramResult applyInput(const std::string& id) {
    return cli({"secure_input_apply", "--profile", "host", "--request-id", id});
  }
  // Plays the human by posting the value straight to the service, so the secret is never an
  // argument or input of a command whose output is searched.
  void fill(const std::string& id) {
    json::Value body = json::Value::object();
    body.set("value", kSecret);
    controlCall(service, "POST", "/_emulator/secure-inputs/" + id + "/fill", body);
  }
  std::string serviceState(const std::string& id) {
    return controlCall(service, "GET", "/_emulator/secure-inputs/" + id).find("state")->asString();
  }

  // Runs even after a fatal failure in the test body. It searches the collected output, the files
  // directly in the profile directory and the service snapshot; the recordings under base lie
  // outside that directory and hold the secret on purpose.
  void TearDown() override {
    EXPECT_EQ(seen.find(kSecret), std::string::npos) << "the secret reached an output";
    auto names = platform::listDirectory(dir);
    ASSERT_TRUE(names.ok());
    for (const std::string& n : *names) {
      EXPECT_EQ(slurp(dir + "/" + n).find(kSecret), std::string::npos) << n;
    }
    EXPECT_EQ(json::write(service.snapshot()).find(kSecret), std::string::npos);
  }

  // Members are initialised in this order, and later ones use earlier ones: home needs tmp, dir
  // needs home, and invite needs a running service.
  aq::testing::LocalService service;
  aq::testing::TempDir tmp;
  std::string home = tmp.sub("home");
  std::string dir = home + "/profiles/host";
  std::string deployExe = tmp.sub("deploy.sh");
  std::string crashExe = tmp.sub("crash.sh");
  std::string base = tmp.sub("rec");
  std::string invite = service.createInvitation();
  std::string conversation;
  std::string seen;
};

TEST_F(SecureInputCliTest, TheProgramGetsTheSecretOnceAndNothingOfTheHost) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  ProgramResult req = requestInput("deploy", id);
  ASSERT_EQ(req.exitCode, 0) << req.err;
  auto published = json::parse(req.out);
  ASSERT_TRUE(published.ok()) << req.out;
  EXPECT_EQ(published->find("state")->asString(), "pending");
  EXPECT_TRUE(published->find("broker_verified")->asBool());

  // Applying before the form is filled is no error and doesn't use up the request: the same id
  // completes below.
  ProgramResult pending = applyInput(id);
  ASSERT_EQ(pending.exitCode, 0) << pending.err;
  EXPECT_EQ(pending.out, R"({"id":")" + id + R"(","state":"pending"})" "\n");

  fill(id);
  ProgramResult done = applyInput(id);
  ASSERT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, R"({"id":")" + id + R"(","state":"completed"})" "\n");
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
  // Exact equality also shows that no newline is added to the value on its way to stdin.
  EXPECT_EQ(slurp(base + ".stdin"), kSecret);
  const std::string env = slurp(base + ".env");
  EXPECT_EQ(env.find("AQ_E2E_HOST_ONLY"), std::string::npos);
  EXPECT_EQ(env.find("AGENT_QUORVEL_HOME"), std::string::npos);
  EXPECT_EQ(serviceState(id), "completed");

  // A finished request answers with the same line again, while the .runs file must still hold its
  // single line.
  ProgramResult again = applyInput(id);
  EXPECT_EQ(again.out, done.out);
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
  ::unlink((base + ".stdin").c_str());
  ::unlink((base + ".env").c_str());

  // A request id that does not match refuses with the one opaque line.
  ProgramResult bad = applyInput("XYZ");
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, kOpaque + "\n");
}

TEST_F(SecureInputCliTest, AKillWhileTheProgramRunsNeverLeadsToASecondRun) {
  const std::string id = "fedcba9876543210fedcba9876543210";
  ASSERT_EQ(requestInput("crash", id).exitCode, 0);
  fill(id);
  ProgramResult killed = applyInput(id);
  // The program kills its parent, so the command ends by signal 9 and can't report or record a
  // result after the run.
  EXPECT_EQ(killed.signal, 9) << killed.err;
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
  ::unlink((base + ".stdin").c_str());
  ::unlink((base + ".env").c_str());

  // The record is final for this host: the human looks at it on the service.
  for (int i = 0; i < 2; ++i) {
    // Two attempts, because the first refusal must not reset anything that would let the next one
    // run the program.
    ProgramResult after = applyInput(id);
    EXPECT_EQ(after.exitCode, 1);
    EXPECT_EQ(after.err, kOpaque + "\n");
  }
  EXPECT_EQ(slurp(base + ".runs"), "run\n");
  // The service was never told of an end, so the request stays between filled and completed.
  EXPECT_EQ(serviceState(id), "consuming");
  auto record = json::parse(slurp(dir + "/secure-" + id + ".json"));
  ASSERT_TRUE(record.ok());
  // The mark for an attempted run has outlived the kill, and the record no longer holds a private
  // key to open the input with.
  EXPECT_TRUE(record->find("attempted")->asBool());
  EXPECT_TRUE(record->find("private_key")->isNull());
}

}  // namespace
}  // namespace aq
