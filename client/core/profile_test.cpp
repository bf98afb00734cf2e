/*
 * Pins down the profile file byte for byte and the ways of reading it back. The fixture saves
 * through saveJSON and returns the text on disk, while loading goes through loadProfile and
 * requireProfile on the same scratch directory. The later cases feed hand-written text, from odd
 * key spelling to broken JSON, and check what is decoded and which error comes out.
 */
#include "client/core/profile.h"

#include <gtest/gtest.h>

#include "client/core/storage.h"
#include "client/platform/files.h"
#include "testing/support/scratch.h"

namespace aq {
namespace {

using aq::testing::TempDir;
using aq::testing::writeFileOrDie;

class ProfileTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string file = tmp.sub("profile.json");

  std::string saved(const Profile& p) {
    EXPECT_TRUE(saveJSON(file, p).ok());
    auto text = platform::readFile(file);
    return text.ok() ? *text : "<unreadable>";
  }
};

TEST_F(ProfileTest, EmptyProfileWritesOnlyTheAlwaysKeys) {
  Profile p;
  p.User = json::Value::object();  // an empty object is omitted like a missing one
  p.LeaderContext = json::Value::object();
  // The context is given a member on purpose: an empty object would be left out anyway and prove
  // nothing about this field.
  p.LeaderContext.set("leader", "x");
  EXPECT_EQ(saved(p),
            "{\n"
            "  \"server_url\": \"\",\n"
            "  \"device_id\": \"\",\n"
            "  \"instance_id\": \"\",\n"
            "  \"machine_name\": \"\"\n"
            "}\n");
}

TEST_F(ProfileTest, FullProfileKeepsFieldOrderAndNeverWritesLeaderContext) {
  Profile p;
  p.ServerURL = "https://svc.example";
  p.Token = "tok";
  p.InviteToken = "inv";
  p.EnrollmentID = "enr";
  p.AssignmentID = "asg";
  p.SourceUserID = "su";
  p.SourceOrgID = "so";
  p.DeviceID = "device-1";
  p.InstanceID = "instance-1";
  p.MachineName = "box";
  p.User = json::Value::object();
  p.User.set("id", "u1");
  p.Org = json::Value::object();
  // The file escapes the ampersand: the expected text below holds a backslash followed by u0026,
  // unlike printJSON, which leaves "&" as it is. Reading the file back must restore "A&B".
  p.Org.set("name", "A&B");
  p.LeaderContext = json::Value::object();
  p.LeaderContext.set("leader", "x");
  p.ConversationID = "c1";
  // Must be true to appear at all, since false counts as empty and is omitted.
  p.SelfTestRequired = true;
  EXPECT_EQ(saved(p),
            "{\n"
            "  \"server_url\": \"https://svc.example\",\n"
            "  \"agent_token\": \"tok\",\n"
            "  \"invite_token\": \"inv\",\n"
            "  \"enrollment_id\": \"enr\",\n"
            "  \"assignment_id\": \"asg\",\n"
            "  \"source_user_id\": \"su\",\n"
            "  \"source_org_id\": \"so\",\n"
            "  \"device_id\": \"device-1\",\n"
            "  \"instance_id\": \"instance-1\",\n"
            "  \"machine_name\": \"box\",\n"
            "  \"user\": {\n"
            "    \"id\": \"u1\"\n"
            "  },\n"
            "  \"org\": {\n"
            "    \"name\": \"A\\u0026B\"\n"
            "  },\n"
            "  \"conversation_id\": \"c1\",\n"
            "  \"self_test_required\": true\n"
            "}\n");

  // The round trip works because file is the very path that loadProfile builds from the directory
  // and kProfileFileName.
  Profile back;
  ASSERT_TRUE(loadProfile(tmp.path(), back).ok());
  EXPECT_EQ(back.ServerURL, p.ServerURL);
  EXPECT_EQ(back.Token, p.Token);
  EXPECT_EQ(back.SourceOrgID, p.SourceOrgID);
  EXPECT_EQ(back.User, p.User);
  EXPECT_EQ(back.Org, p.Org);
  EXPECT_TRUE(back.SelfTestRequired);
  // Null although p had a leader set: the context was not in the file, so the fresh profile's
  // value stands.
  EXPECT_TRUE(back.LeaderContext.isNull());
}

TEST_F(ProfileTest, LoadIgnoresUnknownKeysAndLetterCase) {
  // "SERVER_URL" and "Device_ID" must still find their fields, and the nested value under
  // "future_key" must be skipped without upsetting the keys after it.
  writeFileOrDie(file, R"({"SERVER_URL": "https://s", "agent_token": "t", "future_key": {"x": [1]},
                           "Device_ID": "device-9", "user": {"id": "u"}})");
  Profile p;
  ASSERT_TRUE(loadProfile(tmp.path(), p).ok());
  EXPECT_EQ(p.ServerURL, "https://s");
  EXPECT_EQ(p.Token, "t");
  EXPECT_EQ(p.DeviceID, "device-9");
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(p.User.find("id"), nullptr);
  EXPECT_EQ(p.User.find("id")->asString(), "u");
}

TEST_F(ProfileTest, LoadErrorsKeepWhatWasDecoded) {
  Profile p;
  p.MachineName = "stale";  // loading starts from a fresh profile
  auto missing = loadProfile(tmp.path(), p);
  ASSERT_FALSE(missing.ok());
  // setup depends on this distinction: not-found starts a new enrolment, while other load errors
  // stop it.
  EXPECT_TRUE(platform::isNotFound(missing.error()));
  EXPECT_EQ(p.MachineName, "");

  // The number in "device_id" does not fit a string field, so the load fails, yet the token
  // decoded before it stays in p. Callers must go by the status, not by whether fields are filled.
  writeFileOrDie(file, R"({"agent_token": "t", "device_id": 5})");
  auto mismatch = loadProfile(tmp.path(), p);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(p.Token, "t");
}

TEST_F(ProfileTest, RequireProfileFixedErrors) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    // nullptr: the profile is expected to be accepted.
    const ErrorIdentity* want;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", nullptr, &kProfileUnavailable, "profile unavailable; run setup first"},
      {"syntax error", R"({"agent_token": "t",)", &kProfileUnavailable, "profile unavailable; run setup first"},
      {"not an object", "[]", &kProfileUnavailable, "profile unavailable; run setup first"},
      {"no token", R"({"server_url": "https://s"})", &kEnrollmentIncomplete,
       "enrollment incomplete; repeat setup using the same profile"},
      {"no token, assignment", R"({"agent_token": "", "assignment_id": "a1"})", &kAssignmentEnrollmentIncomplete,
       "assignment enrollment incomplete; retry assignment_join from the original profile using the same "
       "assignment_id and new_profile"},
      {"enrolled", R"({"agent_token": "t", "assignment_id": "a1"})", nullptr, nullptr},
  };
  // The rows share one directory, so the previous row's file is removed first. The result of the
  // removal is ignored because before the first row there is nothing to remove.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::removeFile(file);
    if (c.text != nullptr) writeFileOrDie(file, c.text);
    auto p = requireProfile(tmp.path());
    if (c.want == nullptr) {
      ASSERT_TRUE(p.ok()) << p.error().message();
      EXPECT_EQ(p->Token, "t");
    } else {
      ASSERT_FALSE(p.ok());
      // Both the identity, which code compares, and the exact wording, which the user sees, are
      // held fixed.
      EXPECT_TRUE(p.error().is(*c.want));
      EXPECT_EQ(p.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace aq
