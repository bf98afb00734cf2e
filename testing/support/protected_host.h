// A credential host for the protected-operation tests: an enrolled profile
// under a private home, its "credential-host.json", signing key and vault,
// registered with a local service (in this process or another), and the
// owner's side of that service (approving, filling in forms, moving records,
// injecting failures) over its control endpoints.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "client/base/json.h"
#include "client/core/api_client.h"
#include "client/credentials/credential_host.h"
#include "client/credentials/protected_engine.h"
#include "testing/support/scratch.h"

namespace aq::testing {

// The owner who approves every operation of the hosts made here.
inline constexpr const char* kProtectedOwnerID = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";

// A distinct 32-hex identifier for n, for invocation, task and run ids.
inline std::string hexID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

struct ProtectedHostOptions {
  std::string website;                             // empty: a mail host
  std::string mailAddress = "127.0.0.1:1";         // host:port of the IMAP server
  std::string mailServerName = "localhost";
  std::map<std::string, std::string> protectedFiles;  // file id -> absolute path
  bool multiUser = false;  // no owner of its own: one child per owner
};

class ProtectedHost {
 public:
  // invite: a fresh invitation of the service.
  ProtectedHost(std::string serviceURL, const std::string& invite, ProtectedHostOptions options = {});

  // A credential service over the host's profile directory, as the broker
  // makes it.
  std::unique_ptr<credentials::credentialService> service(std::shared_ptr<const credentials::protectedMail> mail,
                                                          std::shared_ptr<const credentials::protectedWeb> web = {}) const;

  // The service's authorization state (GET /_emulator/authorization).
  json::Value state() const;
  void decide(const std::string& requestID, const std::string& decision = "approved") const;
  // Fills the form in as the owner's client does.
  void submit(const std::string& formID, const std::string& username, const std::string& password,
              bool save) const;
  void submitPlaintext(const std::string& formID, const std::string& plaintext) const;
  void setRecord(const std::string& kind, const std::string& id, json::Value set) const;
  // The next `times` requests of method and path fail with status; with
  // afterEffect the service carries them out first and only the answer is lost.
  void fail(const std::string& method, const std::string& path, int status = 500, int times = 1,
            bool afterEffect = false) const;
  // Every later answer to method and path (or its route pattern) comes ms
  // after the service carried the request out.
  void delay(const std::string& method, const std::string& path, int ms) const;
  // A control request; the answer (null on failure).
  json::Value control(const std::string& method, const std::string& path, const json::Value* body) const;

  // The journal record's JSON (null when absent).
  json::Value journal(const std::string& id) const;
  // Every file under the home directory, concatenated (for secret greps).
  std::string everything() const;

  std::string serviceURL;
  TempDir tmp;
  std::string home;
  std::string dir;  // the profile directory: journals, configuration, signing key
  std::string vault;
  Profile profile;
  credentials::credentialHostConfig config;
  std::string configVersion;
};

// The local service as the demo runs it: the program at `program` in a
// process of its own, ended by closing its standard input.
class LocalServiceProcess {
 public:
  explicit LocalServiceProcess(const std::string& program);
  ~LocalServiceProcess();
  LocalServiceProcess(const LocalServiceProcess&) = delete;
  LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

  std::string url;
  std::string invite;

 private:
  TempDir tmp_;
  std::string out_;
  FILE* in_ = nullptr;
};

// A fresh invitation of a service (POST /_emulator/invitations).
std::string invitationOf(const std::string& serviceURL);

}  // namespace aq::testing
