/*
 * Sets up a credential host against a local service and plays its owner over HTTP. The constructor
 * enrolls a profile, writes the host configuration, prepares key and vault, and registers the
 * host's description; each step needs what the earlier ones left on disk or in the members. After
 * that, service() builds engines over the same directory, while the owner's actions go through
 * control() to the emulator's endpoints. Failures are reported as test expectations rather than
 * thrown by this code, so a test may run on after one. LocalServiceProcess runs the service as a
 * child process and reads its address from the child's output.
 */
#include "testing/support/protected_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/core/storage.h"
#include "client/credentials/secure_vault.h"
#include "client/platform/files.h"
#include "testing/support/json_members.h"

namespace aq::testing {

namespace {

// A client with a server address but no token, which serves for enrolling, before a token exists,
// and for the control endpoints.
Client anonymous(const std::string& url) {
  Profile p;
  p.ServerURL = url;
  return Client::make(p).value();
}

}  // namespace

std::string invitationOf(const std::string& serviceURL) {
  json::Value body = json::Value::object();
  json::Value answer;
  Status s = anonymous(serviceURL).json("POST", "/_emulator/invitations", &body, &answer);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return str(answer, "invite");
}

// The directory members are built from tmp, so tmp must stay declared before them in the class:
// members are initialized in declaration order.
ProtectedHost::ProtectedHost(std::string url, const std::string& invite, ProtectedHostOptions options)
    : serviceURL(std::move(url)), home(tmp.sub("home")), dir(tmp.sub("home/profiles/host")), vault(tmp.sub("home/vault")) {
  // Parents come before children. The vault directory is not made here; its path goes to
  // initSecureVault further down.
  for (const std::string& d : {home, tmp.sub("home/profiles"), dir}) {
    EXPECT_TRUE(platform::createDirectory(d, 0700).ok()) << d;
  }

  // These ids are fixed, as is host_id below, so two hosts enrolled with one service present the
  // same identifiers.
  json::Value body = json::Value::object();
  body.set("invite_token", invite);
  body.set("enrollment_id", "enr-protected-host");
  body.set("device_id", "device-protected-host");
  body.set("instance_id", "instance-protected-host");
  body.set("machine_name", "host");
  json::Value answer;
  Status s = anonymous(serviceURL).json("POST", "/v1/agent-enrollments", &body, &answer);
  EXPECT_TRUE(s.ok()) << s.error().message();
  profile.ServerURL = serviceURL;
  profile.Token = str(answer, "agent_token");
  profile.DeviceID = "device-protected-host";
  profile.InstanceID = "instance-protected-host";
  if (const json::Value* user = answer.find("user")) profile.User = *user;
  if (const json::Value* org = answer.find("org")) profile.Org = *org;
  profile.ConversationID = str(answer, "conversation_id");
  EXPECT_TRUE(saveJSON(dir + "/profile.json", profile).ok());

  config.host_id = "0123456789abcdef0123456789abcdef";
  config.key_version = 1;
  config.owner_id = kProtectedOwnerID;
  config.conversation_id = "22222222222222222222222222222222";
  config.connection_id = "33333333333333333333333333333333";
  config.vault_directory = vault;
  config.alias = "work mail";
  // A host serves either a website or a mailbox: when a website is given, the mail options are
  // ignored.
  if (options.website.empty()) {
    config.mail.address = options.mailAddress;
    config.mail.server_name = options.mailServerName;
    config.mail.mailbox = "INBOX";
  } else {
    config.website = options.website;
  }
  config.protected_files = options.protectedFiles;
  config.isolation_verified = true;
  // A multi-user host names no owner, conversation or connection of its own, so the values set
  // above are cleared again.
  if (options.multiUser) {
    config.multi_user = true;
    config.owner_id.clear();
    config.conversation_id.clear();
    config.connection_id.clear();
  }
  // The file must be complete and private before it is loaded back. The version comes from that
  // load, and service() hands it on together with config, so whoever edits the file later must
  // refresh both members, as rewriteHostConfig does.
  const std::string file = dir + "/" + credentials::kCredentialHostFile;
  writeFileOrDie(file, json::encode(config));
  EXPECT_TRUE(platform::setPrivateAccess(file).ok());
  auto loaded = credentials::loadCredentialHost(dir);
  EXPECT_TRUE(loaded.ok());
  if (loaded.ok()) configVersion = loaded->version;
  EXPECT_TRUE(credentials::credentialHostInit(dir).ok());
  EXPECT_TRUE(credentials::initSecureVault(vault).ok());

  auto description = credentials::credentialHostDescription(Client::make(profile).value(), dir);
  EXPECT_TRUE(description.ok());
  if (description.ok()) {
    // The description is built from the profile directory; the owner is added here, for multi-user
    // hosts too, whose configuration has none.
    description->set("owner_id", kProtectedOwnerID);
    EXPECT_FALSE(control("POST", "/_emulator/credential-hosts", &*description).isNull());
  }
}

// Each call makes a new engine over the same directory, so a test can drop one and go on with
// another, as after a restart.
std::unique_ptr<credentials::credentialService> ProtectedHost::service(
    std::shared_ptr<const credentials::protectedMail> mail, std::shared_ptr<const credentials::protectedWeb> web) const {
  auto svc = std::make_unique<credentials::credentialService>(Client::make(profile).value());
  svc->dir = dir;
  svc->config = config;
  svc->configVersion = configVersion;
  svc->mail = std::move(mail);
  svc->web = std::move(web);
  return svc;
}

// Null means the request failed, which has then already been recorded as a test failure; callers
// that need the answer check isNull().
json::Value ProtectedHost::control(const std::string& method, const std::string& path, const json::Value* body) const {
  json::Value answer;
  Status s = anonymous(serviceURL).json(method, path, body, &answer);
  EXPECT_TRUE(s.ok()) << method << " " << path << ": " << s.error().message();
  return s.ok() ? answer : json::Value();
}

json::Value ProtectedHost::state() const { return control("GET", "/_emulator/authorization", nullptr); }

void ProtectedHost::decide(const std::string& requestID, const std::string& decision) const {
  json::Value body = json::Value::object();
  body.set("state", decision);
  control("POST", "/_emulator/authorization-requests/" + requestID + "/decision", &body);
}

void ProtectedHost::submit(const std::string& formID, const std::string& username, const std::string& password,
                           bool save) const {
  json::Value body = json::Value::object();
  body.set("username", username);
  body.set("password", password);
  body.set("save_connection", save);
  control("POST", "/_emulator/credential-inputs/" + formID + "/submit", &body);
}

// Uses the same endpoint as submit, but sends the plaintext as one string, so a test can choose
// content that is not a username and password pair.
void ProtectedHost::submitPlaintext(const std::string& formID, const std::string& plaintext) const {
  json::Value body = json::Value::object();
  body.set("plaintext", plaintext);
  control("POST", "/_emulator/credential-inputs/" + formID + "/submit", &body);
}

void ProtectedHost::setRecord(const std::string& kind, const std::string& id, json::Value set) const {
  json::Value body = json::Value::object();
  body.set("kind", kind);
  body.set("id", id);
  body.set("set", std::move(set));
  control("POST", "/_emulator/authorization-records", &body);
}

void ProtectedHost::fail(const std::string& method, const std::string& path, int status, int times,
                         bool afterEffect) const {
  json::Value body = json::Value::object();
  body.set("method", method);
  body.set("path", path);
  body.set("status", status);
  body.set("times", times);
  body.set("after_effect", afterEffect);
  control("POST", "/_emulator/failures", &body);
}

void ProtectedHost::delay(const std::string& method, const std::string& path, int ms) const {
  json::Value body = json::Value::object();
  body.set("method", method);
  body.set("path", path);
  body.set("ms", ms);
  control("POST", "/_emulator/delays", &body);
}

// An absent, unreadable or unparsable record gives null without failing the test, so a test can
// also ask whether a record exists.
json::Value ProtectedHost::journal(const std::string& id) const {
  auto text = platform::readFile(dir + "/authorization-" + id + ".json");
  if (!text.ok()) return json::Value();
  auto v = json::parse(*text);
  return v.ok() ? *v : json::Value();
}

// Walks the tree with a list of pending directories instead of recursion. The order is that of the
// listings and no separator goes between files; whatever cannot be listed or read is skipped
// silently.
std::string ProtectedHost::everything() const {
  std::string all;
  std::vector<std::string> pending{home};
  while (!pending.empty()) {
    std::string d = pending.back();
    pending.pop_back();
    auto names = platform::listDirectory(d);
    if (!names.ok()) continue;
    for (const std::string& n : *names) {
      const std::string p = d + "/" + n;
      if (platform::isRealDirectory(p)) {
        pending.push_back(p);
      } else if (auto bytes = platform::readFile(p); bytes.ok()) {
        all += *bytes;
      }
    }
  }
  return all;
}

LocalServiceProcess::LocalServiceProcess(const std::string& program) {
  out_ = tmp_.sub("service.out");
  // popen gives one direction only: the pipe feeds the program's standard input, and its output
  // goes to a file that can be polled. exec replaces the shell, so pclose waits for the program
  // itself.
  in_ = popen(("exec '" + program + "' > '" + out_ + "'").c_str(), "w");
  EXPECT_NE(in_, nullptr);
  // The service names its address and a first invitation on its first line.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    std::ifstream f(out_);
    std::stringstream ss;
    ss << f.rdbuf();
    // Only a finished line is parsed; if the file so far holds half of it, the next round reads
    // the file again from the start. A finished line that does not parse also ends the loop, and
    // the empty url then fails the expectation below.
    if (auto nl = ss.str().find('\n'); nl != std::string::npos) {
      auto line = json::parse(ss.str().substr(0, nl));
      if (line.ok()) {
        url = str(*line, "url");
        invite = str(*line, "invite");
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(url.empty());
}

LocalServiceProcess::~LocalServiceProcess() {
  // pclose first closes the pipe, which the program sees as end of input, and then blocks until it
  // exits. tmp_ is destroyed after this body, so the output file's directory outlasts the process.
  if (in_) pclose(in_);
}

}  // namespace aq::testing
