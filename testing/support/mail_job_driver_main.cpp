// aq-mail-job-driver: one mail step of a credential service, for the crash
// test that kills it in the middle of a run.
//
//   aq-mail-job-driver PROFILE_DIR MARKER
//
// The mail and SMTP adapters are stand-ins that create MARKER when a run
// reaches them and then wait a minute, long enough to be killed there.
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "client/core/fixed_errors.h"
#include "client/core/profile.h"
#include "client/credentials/protected_engine.h"

namespace {

using namespace aq;
using namespace aq::credentials;

void arrive(const std::string& marker) {
  { std::ofstream(marker) << "reached\n"; }
  std::this_thread::sleep_for(std::chrono::minutes(1));
}

struct WaitingMail final : protectedMail {
  std::string marker;
  Result<mailResult> Read(const AdapterContext&, const mailPolicy&, std::string_view, std::string_view,
                          const mailQuery&) const override {
    arrive(marker);
    return Error::fixed(kErrSecureInputUnavailable);
  }
  Status Validate(const AdapterContext&, const mailPolicy&, std::string_view) const override {
    return Status::success();
  }
};

struct WaitingSMTP final : protectedSMTP {
  std::string marker;
  smtpOutcome Send(const AdapterContext&, const smtpPolicy&, std::string_view, const authorization::MailTemplate&,
                   std::string_view) const override {
    arrive(marker);
    return smtpOutcomeFor(smtpStage::Connect);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: aq-mail-job-driver PROFILE_DIR MARKER\n";
    return 2;
  }
  const std::string dir = argv[1];
  Profile profile;
  auto client = loadProfile(dir, profile).ok() ? Client::make(profile) : Result<Client>(Error::fixed(kErrCancelled));
  auto host = loadCredentialHost(dir);
  if (!client.ok() || !host.ok()) {
    std::cerr << "cannot set up\n";
    return 2;
  }
  auto mail = std::make_shared<WaitingMail>();
  mail->marker = argv[2];
  auto smtp = std::make_shared<WaitingSMTP>();
  smtp->marker = argv[2];
  credentialService svc(std::move(client).value());
  svc.dir = dir;
  svc.config = host->config;
  svc.configVersion = host->version;
  svc.mail = mail;
  svc.smtp = smtp;
  svc.tickMail(nullptr);
  return 0;
}
