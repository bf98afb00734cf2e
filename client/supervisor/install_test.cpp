#include "client/supervisor/install.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/base/crypto.h"
#include "client/core/storage.h"
#include "client/platform/env.h"
#include "client/platform/files.h"
#include "client/supervisor/files.h"
#include "testing/support/scratch.h"

namespace aq::supervisor {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFileOrDie;

// Both fakes append their words to $FAKE_LOG; the one whose words equal
// $FAKE_FAIL fails; `systemctl --user show` prints $FAKE_LOADSTATE.
constexpr const char* kFakeTool =
    "#!/bin/sh\n"
    "echo \"$(basename \"$0\") $*\" >> \"$FAKE_LOG\"\n"
    "if [ \"$1 $2\" = \"--user show\" ]; then echo \"  ${FAKE_LOADSTATE:-not-found}\"; exit 0; fi\n"
    "if [ -n \"$FAKE_FAIL\" ] && [ \"$*\" = \"$FAKE_FAIL\" ]; then exit 3; fi\n"
    "exit 0\n";

std::string readOrEmpty(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : std::string();
}

Result<std::string> fixedOwner() { return std::string("S-1-5-21-7"); }

class InstallTest : public ::testing::Test {
 protected:
  InstallTest()
      : path_("PATH", tmp_.sub("bin") + ":" + platform::getEnvOr("PATH")),
        log_("FAKE_LOG", tmp_.sub("log")),
        fail_("FAKE_FAIL", std::nullopt),
        loadState_("FAKE_LOADSTATE", std::nullopt) {
    EXPECT_TRUE(platform::createDirectories(tmp_.sub("bin")).ok());
    for (const char* tool : {"systemctl", "schtasks.exe"}) {
      writeFileOrDie(tmp_.sub("bin/") + tool, kFakeTool);
      ::chmod((tmp_.sub("bin/") + tool).c_str(), 0755);
    }
    state_ = tmp_.sub("profiles/default/supervisor");
    linux_.platform = "linux";
    linux_.userID = "1000";
    linux_.userHome = tmp_.sub("home") + "/";
    windows_.platform = "windows";
    windows_.owner = fixedOwner;
    // Windows paths of the plan land below the scratch directory.
    windows_.localPath = [root = tmp_.sub("c")](const std::string& p) {
      std::string local = p.substr(2);
      for (char& c : local) {
        if (c == '\\') c = '/';
      }
      return root + local;
    };
  }

  json::Value linuxPlan() {
    return supervisorServicePlan("linux", "/opt/aq/agent-quorvel", state_ + "/config.json", tmp_.path()).value();
  }
  json::Value windowsPlan() {
    return supervisorServicePlan("windows", "C:\\aq\\agent-quorvel.exe", "C:\\Users\\me\\sup dir\\config.json",
                                 "C:\\Users\\me", fixedOwner)
        .value();
  }
  std::string unitPath(const json::Value& plan) {
    return tmp_.sub("home/.config/systemd/user/") + plan.find("filename")->asString();
  }
  ServiceInstallRecord record(std::string_view file) {
    // The retry record carries two keys more than the record type.
    ServiceInstallRecord r;
    EXPECT_TRUE(json::decode(readOrEmpty(state_ + "/" + std::string(file)), r, json::kLenient).ok()) << file;
    return r;
  }
  std::string log() { return readOrEmpty(tmp_.sub("log")); }

  TempDir tmp_;
  ScopedEnv path_, log_, fail_, loadState_;
  std::string state_;
  ServiceInstallEnvironment linux_;
  ServiceInstallEnvironment windows_;
};

TEST_F(InstallTest, LinuxInstallCreatesUnitRunsCommandsAndRefusesASecondTime) {
  json::Value plan = linuxPlan();
  ASSERT_TRUE(supervisorServiceInstall(plan, state_, linux_).ok());
  const std::string name = plan.find("service_name")->asString();
  EXPECT_EQ(log(), "systemctl --user show " + name + ".service --property=LoadState --value\n"
                   "systemctl --user daemon-reload\n"
                   "systemctl --user enable --now " + name + ".service\n");
  const std::string unit = unitPath(plan);
  EXPECT_EQ(readOrEmpty(unit), plan.find("content")->asString());
  EXPECT_EQ(testing::modeOf(unit), 0600u);
  // The unit directory and every parent it had to make are the user's alone.
  for (const char* dir : {"home/.config", "home/.config/systemd", "home/.config/systemd/user"}) {
    EXPECT_EQ(testing::modeOf(tmp_.sub(dir)), 0700u) << dir;
  }
  ServiceInstallRecord r = record(kInstallRecordFile);
  EXPECT_EQ(r.Stage, kStageInstalled);
  EXPECT_EQ(r.CompletedCommands, 2);
  EXPECT_EQ(r.Platform, "linux");
  EXPECT_EQ(r.OwnerID, "1000");
  EXPECT_EQ(r.ArtifactPath, unit);
  EXPECT_EQ(r.ContentSHA256, sha256Hex(plan.find("content")->asString()));
  EXPECT_EQ(r.ConfigPath, state_ + "/config.json");

  Status again = supervisorServiceInstall(plan, state_, linux_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(kErrInstallRecordExists));
  EXPECT_EQ(log().find("daemon-reload", log().find("daemon-reload") + 1), std::string::npos);
}

TEST_F(InstallTest, RefusalsBeforeTheRecordLeaveNothingBehind) {
  json::Value plan = linuxPlan();
  json::Value edited = plan;
  edited.set("content", "[Service]\nExecStart=/bin/evil\n");
  json::Value wrongArgs = plan;
  wrongArgs.set("arguments", json::parse(R"(["supervisor","run","--config"])").value());
  struct Case {
    const char* what;
    json::Value plan;
    ServiceInstallEnvironment* env;
    const ErrorIdentity& want;
  };
  json::Value darwin = supervisorServicePlan("darwin", "/a", "/c.json", "/h").value();
  const std::vector<Case> cases = {
      {"darwin plan", darwin, &linux_, kErrInstallPlanNotExact},
      {"windows plan on linux", windowsPlan(), &linux_, kErrInstallPlanNotExact},
      {"arguments", wrongArgs, &linux_, kErrInstallPlanNotExact},
      {"edited content", edited, &linux_, kErrInstallPlanChanged},
  };
  for (const auto& c : cases) {
    Status st = supervisorServiceInstall(c.plan, state_, *c.env);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(st.error().is(c.want)) << c.what << ": " << st.error().message();
  }
  Status relative = supervisorServiceInstall(plan, "relative/state", linux_);
  ASSERT_FALSE(relative.ok());
  EXPECT_TRUE(relative.error().is(kErrInstallStateNotAbsolute));

  ScopedEnv present("FAKE_LOADSTATE", "loaded");
  Status exists = supervisorServiceInstall(plan, state_, linux_);
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(exists.error().is(kErrInstallServiceExists));
  EXPECT_FALSE(platform::isRegularFile(state_ + "/" + std::string(kInstallRecordFile)));
  EXPECT_FALSE(platform::isRegularFile(unitPath(plan)));
  EXPECT_EQ(log().find("daemon-reload"), std::string::npos);
}

TEST_F(InstallTest, AnotherInstallerHoldsTheLock) {
  ASSERT_TRUE(ensurePrivateDir(state_).ok());
  auto held = lockNamed(state_, ".service-install.lock", true);
  ASSERT_TRUE(held.ok());
  Status st = supervisorServiceInstall(linuxPlan(), state_, linux_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrInstallLocked));
}

TEST_F(InstallTest, AnExistingUnitIsNeverOverwritten) {
  json::Value plan = linuxPlan();
  ASSERT_TRUE(platform::createDirectories(tmp_.sub("home/.config/systemd/user")).ok());
  writeFileOrDie(unitPath(plan), "someone else's unit\n");
  Status st = supervisorServiceInstall(plan, state_, linux_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrInstallFileExists));
  EXPECT_EQ(readOrEmpty(unitPath(plan)), "someone else's unit\n");
  EXPECT_EQ(record(kInstallRecordFile).Stage, kStageArtifactFailed);
  EXPECT_EQ(log().find("daemon-reload"), std::string::npos);
}

TEST_F(InstallTest, ALinkedUnitDirectoryIsRefused) {
  json::Value plan = linuxPlan();
  ASSERT_TRUE(platform::createDirectories(tmp_.sub("home/.config/systemd")).ok());
  ASSERT_TRUE(platform::createDirectories(tmp_.sub("elsewhere")).ok());
  ASSERT_EQ(::symlink(tmp_.sub("elsewhere").c_str(), tmp_.sub("home/.config/systemd/user").c_str()), 0);
  Status st = supervisorServiceInstall(plan, state_, linux_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrInstallDirectory));
  EXPECT_EQ(record(kInstallRecordFile).Stage, kStageDirectoryFailed);
}

TEST_F(InstallTest, RetryOnlyAfterTheFirstCommandFailedAndOnlyOnce) {
  json::Value plan = linuxPlan();
  {
    ScopedEnv failFirst("FAKE_FAIL", "--user daemon-reload");
    Status st = supervisorServiceInstall(plan, state_, linux_);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(kErrInstallCommand));
  }
  ServiceInstallRecord failed = record(kInstallRecordFile);
  EXPECT_EQ(failed.Stage, kStageCommandFailed);
  EXPECT_EQ(failed.CompletedCommands, 0);

  ASSERT_TRUE(supervisorServiceRetry(plan, state_, linux_).ok());
  ServiceInstallRecord retried = record(kRetryRecordFile);
  EXPECT_EQ(retried.Stage, kStageInstalled);
  EXPECT_EQ(retried.CompletedCommands, 2);
  auto raw = json::parse(readOrEmpty(state_ + "/" + std::string(kRetryRecordFile))).value();
  EXPECT_EQ(raw.find("original_artifact_path")->asString(), failed.ArtifactPath);
  EXPECT_EQ(raw.find("original_content_sha256")->asString(), failed.ContentSHA256);
  // The installation record is left as the failure wrote it.
  EXPECT_EQ(record(kInstallRecordFile).Stage, kStageCommandFailed);

  Status second = supervisorServiceRetry(plan, state_, linux_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is(kErrRetryRecordExists));
}

TEST_F(InstallTest, RetryIsRefusedAfterALaterFailureOrAnEditedFile) {
  json::Value plan = linuxPlan();
  {
    ScopedEnv failSecond("FAKE_FAIL", "--user enable --now " + plan.find("filename")->asString());
    ASSERT_FALSE(supervisorServiceInstall(plan, state_, linux_).ok());
  }
  EXPECT_EQ(record(kInstallRecordFile).CompletedCommands, 1);
  Status st = supervisorServiceRetry(plan, state_, linux_);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(kErrRetryNotAllowed));

  // A fresh state directory whose first command failed, then the unit edited.
  state_ = tmp_.sub("other/supervisor");
  ASSERT_TRUE(platform::removeFile(unitPath(plan)).ok());
  {
    ScopedEnv failFirst("FAKE_FAIL", "--user daemon-reload");
    ASSERT_FALSE(supervisorServiceInstall(plan, state_, linux_).ok());
  }
  writeFileOrDie(unitPath(plan), plan.find("content")->asString() + "# edited\n");
  Status differs = supervisorServiceRetry(plan, state_, linux_);
  ASSERT_FALSE(differs.ok());
  EXPECT_TRUE(differs.error().is(kErrRetryFileDiffers));
  EXPECT_FALSE(platform::isRegularFile(state_ + "/" + std::string(kRetryRecordFile)));
  EXPECT_EQ(readOrEmpty(unitPath(plan)), plan.find("content")->asString() + "# edited\n");

  Status missing = supervisorServiceRetry(plan, tmp_.sub("never/supervisor"), linux_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kErrRetryRecordMissing));
}

TEST_F(InstallTest, WindowsTaskFileAndRetryCommands) {
  json::Value plan = windowsPlan();
  const std::string name = plan.find("service_name")->asString();
  const std::string artifact = plan.find("artifact_path")->asString();
  {
    ScopedEnv failCreate("FAKE_FAIL", "/Create /TN " + name + " /XML " + artifact);
    Status st = supervisorServiceInstall(plan, state_, windows_);
    ASSERT_FALSE(st.ok()) << "first install";
    EXPECT_TRUE(st.error().is(kErrInstallCommand)) << st.error().message();
  }
  const std::string local = windows_.localPath(artifact);
  const std::string bytes = readOrEmpty(local);
  EXPECT_EQ(bytes, supervisorServiceArtifact("windows", plan.find("content")->asString()));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(record(kInstallRecordFile).OwnerID, "S-1-5-21-7");

  ASSERT_TRUE(supervisorServiceRetry(plan, state_, windows_).ok());
  EXPECT_EQ(readOrEmpty(local + ".retry.xml"), bytes);
  EXPECT_NE(log().find("schtasks.exe /Create /TN " + name + " /XML " + artifact + ".retry.xml\n"
                       "schtasks.exe /Run /TN " + name + "\n"),
            std::string::npos)
      << log();
  ServiceInstallRecord retried = record(kRetryRecordFile);
  EXPECT_EQ(retried.ArtifactPath, artifact + ".retry.xml");
  EXPECT_EQ(retried.Stage, kStageInstalled);
}

TEST(ServiceArtifact, WindowsBytesAreUTF16WithTheDeclarationChangedOnce) {
  const std::string content = "<?xml encoding=\"UTF-8\"?>encoding=\"UTF-8\" \xC3\xA9\xF0\x9F\x98\x80\xFF";
  const std::string got = supervisorServiceArtifact("windows", content);
  std::string want = "\xFF\xFE";
  auto ascii = [&want](std::string_view s) {
    for (char c : s) {
      want += c;
      want += '\0';
    }
  };
  ascii("<?xml encoding=\"UTF-16\"?>encoding=\"UTF-8\" ");
  want += std::string("\xE9\x00", 2);
  want += std::string("\x3D\xD8\x00\xDE", 4);  // U+1F600 as a surrogate pair
  want += std::string("\xFD\xFF", 2);          // the broken byte
  EXPECT_EQ(got, want);
  EXPECT_EQ(supervisorServiceArtifact("linux", content), content);
}

TEST(ServiceCommand, FailuresDeadlinesAndMissingPrograms) {
  TempDir tmp;
  writeFileOrDie(tmp.sub("slow"), "#!/bin/sh\nexec sleep 30\n");
  writeFileOrDie(tmp.sub("bad"), "#!/bin/sh\nexit 2\n");
  ::chmod(tmp.sub("slow").c_str(), 0755);
  ::chmod(tmp.sub("bad").c_str(), 0755);
  ScopedEnv path("PATH", tmp.path() + ":" + platform::getEnvOr("PATH"));
  EXPECT_TRUE(runServiceCommand("true", {}, std::chrono::seconds(30)).ok());
  EXPECT_FALSE(runServiceCommand("bad", {}, std::chrono::seconds(30)).ok());
  EXPECT_FALSE(runServiceCommand("no-such-program-here", {}, std::chrono::seconds(30)).ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runServiceCommand("slow", {}, std::chrono::milliseconds(200)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace aq::supervisor
