// A fresh machine becomes a credential host: setup enrols the profile, the
// operator writes credential-host.json, credential-host-init makes the signing
// key and credential-host-describe prints what the service registers. The
// signing key never shows in any output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/base/encoding.h"
#include "client/core/api_client.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;

// Drives the built executable through enrolment and host setup in a scratch home, checking exit
// codes, exact error text and the printed description. The commands run through one fixture
// helper, which adds both output streams to a shared buffer that teardown searches for the key.
// The order of steps is part of the test: describing fails before the config and key exist, init
// works once and then fails, and the description is finally posted to the local service as it was
// parsed.
const std::string kOpaque =
    "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)";

class CredentialHostCliTest : public ::testing::Test {
 protected:
  ProgramResult cli(const std::vector<std::string>& args) {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home;
    o.env["AGENT_QUORVEL_INVITE"] = invite;
    o.env["http_proxy"] = std::nullopt;
    ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, args, o);
    seen += r.out + r.err;
    return r;
  }
  // The search needs a 64-byte key file; when there is none, no key was made and there is nothing
  // to look for. The first 32 bytes are taken as the seed and sought raw, in base64 and in hex,
  // along with the base64 of the whole file. A raw dump of the whole file needs no entry of its
  // own, because it contains the raw seed.
  void TearDown() override {
    auto key = platform::readFile(dir + "/secure-broker-signing.key");
    if (!key.ok() || key->size() != 64) return;
    const std::string seed = key->substr(0, 32);
    for (const std::string& s : {seed, base64Encode(seed), hexEncode(seed), base64Encode(*key)}) {
      EXPECT_EQ(seen.find(s), std::string::npos) << "the signing key reached the output";
    }
  }

  // Members initialise in declaration order and later ones use earlier ones: home needs tmp, dir
  // needs home, and invite needs the service already running.
  aq::testing::LocalService service;
  aq::testing::TempDir tmp;
  std::string home = tmp.sub("home");
  std::string dir = home + "/profiles/host";
  std::string invite = service.createInvitation();
  std::string seen;
};

TEST_F(CredentialHostCliTest, AFreshHostInitialisesAndDescribesItself) {
  ProgramResult setup = cli({"setup", "--server", service.url(), "--profile", "host"});
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  // Only profiles live there, and the host trusts its profile only under a
  // private parent.
  EXPECT_EQ(aq::testing::modeOf(home + "/profiles"), 0700u);

  // Neither the config nor the key exists yet, and the answer is the same fixed line as for the
  // refused second init below, so the text does not tell an operator which precondition failed.
  ProgramResult early = cli({"credential-host-describe", "--profile", "host"});
  EXPECT_EQ(early.exitCode, 1);
  EXPECT_EQ(early.err, kOpaque + "\n");

  const std::string config = dir + "/credential-host.json";
  aq::testing::writeFileOrDie(config,
                              "{\"host_id\": \"0123456789abcdef0123456789abcdef\", \"key_version\": 1,"
                              " \"owner_id\": \"11111111111111111111111111111111\","
                              " \"conversation_id\": \"22222222222222222222222222222222\","
                              " \"connection_id\": \"33333333333333333333333333333333\","
                              " \"vault_directory\": \"/srv/vault\", \"alias\": \"mail\","
                              " \"protected_files\": {}, \"isolation_verified\": true}\n");
  // Sets the mode explicitly, so that it does not depend on the umask of whoever runs the test.
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

  ProgramResult init = cli({"credential-host-init", "--profile", "host"});
  EXPECT_EQ(init.exitCode, 0) << init.err;
  EXPECT_EQ(init.out, "");
  // The key from the first run is now in place, so the same command with the same config has to
  // fail.
  ProgramResult again = cli({"credential-host-init", "--profile", "host"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, kOpaque + "\n");

  ProgramResult describe = cli({"credential-host-describe", "--profile", "host"});
  ASSERT_EQ(describe.exitCode, 0) << describe.err;
  auto description = json::parse(describe.out);
  ASSERT_TRUE(description.ok()) << describe.out;
  EXPECT_EQ(describe.out.back(), '\n');
  EXPECT_EQ(description->find("expected_version")->asInt64(), 0);
  EXPECT_EQ(description->find("name")->asString(), "Credential host (linux)");
  EXPECT_EQ(description->find("capabilities")->find("protected_storage")->asString(), "isolated-account");

  // The operator registers exactly what was printed.
  Profile anon;
  // Only the server address is filled in, so this client has no agent token from the enrolled
  // profile.
  anon.ServerURL = service.url();
  json::Value registered;
  ASSERT_TRUE(Client::make(anon)->json("POST", "/_emulator/credential-hosts", &*description, &registered).ok());
  EXPECT_TRUE(registered.find("registered")->asBool());
}

}  // namespace
}  // namespace aq
