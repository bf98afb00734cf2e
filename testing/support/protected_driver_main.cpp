// aq-protected-driver: drives protected operations through the engine until
// each has ended, so that a test can kill it anywhere and start it again.
//
//   aq-protected-driver PROFILE_DIR OPERATIONS_FILE RUNS_LOG
//
// OPERATIONS_FILE holds a JSON array of invocations. The mail adapter is a
// stand-in that appends "run <subject>" and "as <subject> <username>" to
// RUNS_LOG before it answers (and dawdles a little, so that kills land inside
// it too, as its check of a credential does); the website adapter likewise
// appends "login <username>" and proves every login; file deletions are real.
// Every other pass polls each operation without permission to proceed first,
// as the maintenance does. Exits 0 once every operation is final and, where it
// was attempted, reported; 1 when that takes longer than a minute.
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "client/core/fixed_errors.h"
#include "client/core/profile.h"
#include "client/credentials/protected_engine.h"
#include "client/platform/files.h"

namespace {

using namespace aq;
using namespace aq::credentials;

// Dawdles a little, so that kills land inside an adapter call too.
void dawdle() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
}

struct LoggingMail final : protectedMail {
  std::string log;
  Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view credential, std::string_view,
                          const mailQuery& query) const override {
    {
      auto parsed = parseMailCredentials(credential);
      std::ofstream out(log, std::ios::app);
      out << "run " << query.Subject << "\n"
          << "as " << query.Subject << " " << (parsed.ok() ? parsed->Username : std::string("?")) << "\n";
    }
    dawdle();
    mailResult r;
    r.Items.push_back(mailResultItem{1, 1, "2025-01-02T03:04:05Z", true, 0});
    return r;
  }
  Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
    dawdle();
    return Status::success();
  }
};

struct LoggingWeb final : protectedWeb {
  std::string log;
  Result<webLoginResult> Login(const std::shared_ptr<CancelToken>&, std::string_view credential) const override {
    auto parsed = parseMailCredentials(credential);
    if (!parsed.ok()) return Error::fixed(kErrWebsiteAuthRejected);
    {
      std::ofstream out(log, std::ios::app);
      out << "login " << parsed->Username << "\n";
    }
    dawdle();
    webLoginResult r;
    r.Origin = std::string(websiteBaseURL());
    r.Authenticated = true;
    r.VerifiedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return r;
  }
};

bool finished(const credentialService& svc, const std::string& id) {
  auto record = svc.load(id);
  if (!record.ok()) return false;
  const std::string& s = record->state;
  const bool final = s == "succeeded" || s == "failed" || s == "unknown" || s == "cancelled";
  return final && (record->execution_reported || !record->execution_attempted);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: aq-protected-driver PROFILE_DIR OPERATIONS_FILE RUNS_LOG\n";
    return 2;
  }
  const std::string dir = argv[1];
  Profile profile;
  auto client = loadProfile(dir, profile).ok() ? Client::make(profile) : Result<Client>(Error::fixed(kErrCancelled));
  auto host = loadCredentialHost(dir);
  auto text = platform::readFile(argv[2]);
  std::vector<protectedInvocation> ops;
  if (!client.ok() || !host.ok() || !text.ok() || !json::decode(*text, ops, json::kStrict).ok()) {
    std::cerr << "cannot set up\n";
    return 2;
  }
  auto mail = std::make_shared<LoggingMail>();
  mail->log = argv[3];
  credentialService svc(std::move(client).value());
  svc.dir = dir;
  svc.config = host->config;
  svc.configVersion = host->version;
  svc.mail = mail;
  auto web = std::make_shared<LoggingWeb>();
  web->log = argv[3];
  svc.web = web;

  for (const auto& op : ops) (void)svc.begin(op);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int pass = 0; std::chrono::steady_clock::now() < deadline; ++pass) {
    bool all = true;
    for (const auto& op : ops) {
      if (finished(svc, op.id)) continue;
      all = false;
      // A start lost before its first save is begun again, as a caller would.
      if (!svc.load(op.id).ok()) {
        (void)svc.begin(op);
        continue;
      }
      // Every other pass the maintenance's poll comes first, as it would
      // between a caller's status requests.
      if (pass % 2 == 1) (void)svc.advanceLive(nullptr, op.id, false);
      (void)svc.advanceLive(nullptr, op.id, true);
    }
    if (all) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 1;
}
