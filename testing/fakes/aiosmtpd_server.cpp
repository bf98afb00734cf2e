/*
 * Runs a Python SMTP peer as a child process and hands tests the mails it has accepted. The
 * constructor checks for the interpreter and its module, writes the certificate, key and password
 * into a scratch directory, spawns the peer and waits for the ready file that carries both ports.
 * A failed check or start leaves its reason in unavailable_ and both ports at 0, so that is read
 * first. Afterwards the two sides share only the directory, where messages() reads the JSON files
 * in the store.
 */
#include "testing/fakes/aiosmtpd_server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/base/encoding.h"
#include "client/base/json.h"
#include "client/platform/process.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"

namespace aq::testing {
namespace fs = std::filesystem;

namespace {

// Debian's interpreter, the one its python3-aiosmtpd is installed for.
constexpr const char* kPython = "/usr/bin/python3";

std::string readAll(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A null v, as find() returns for an absent key, gives an empty list.
std::vector<std::string> strings(const json::Value* v) {
  std::vector<std::string> out;
  if (v != nullptr) {
    for (const json::Value& item : v->items()) out.push_back(item.asString());
  }
  return out;
}

}  // namespace

struct AiosmtpdServer::Impl {
  // Members are destroyed in reverse order, so the directory outlives the process that uses it.
  TempDir dir;
  std::unique_ptr<platform::Process> process;
};

AiosmtpdServer::AiosmtpdServer(std::string user, std::string password) : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  (void)user;
  (void)password;
  unavailable_ = "aiosmtpd is run from Debian's python3 only";
#else
  std::error_code ec;
  if (!fs::exists(kPython, ec)) {
    unavailable_ = "no /usr/bin/python3 (install python3-aiosmtpd)";
    return;
  }
  // Importing the module in a run of its own tells a missing package apart from a peer that fails
  // to start.
  platform::SpawnOptions probeSpawn;
  probeSpawn.executable = kPython;
  probeSpawn.args = {"-c", "import aiosmtpd"};
  auto probe = platform::runProcess(probeSpawn);
  if (!probe.ok() || !probe->exit.success()) {
    unavailable_ = "python3-aiosmtpd is not installed (scripts/install-deps.sh)";
    return;
  }
  const std::string root = impl_->dir.path();
  const TestCa& ca = TestCa::shared();
  writeFileOrDie(root + "/cert.pem", ca.server().certPem);
  writeFileOrDie(root + "/key.pem", ca.server().keyPem);
  writeFileOrDie(root + "/password", password);
  fs::create_directories(root + "/store");

  platform::SpawnOptions spawn;
  spawn.executable = kPython;
  spawn.args = {std::string(AQ_SOURCE_DIR) + "/testing/fakes/aiosmtpd_peer.py",
                "--cert", root + "/cert.pem", "--key", root + "/key.pem", "--store", root + "/store",
                "--user", user, "--password-file", root + "/password", "--ready-file", root + "/ready"};
  // The destructor closes this pipe to ask the peer to end.
  spawn.input = platform::StreamMode::Pipe;
  spawn.endWithParent = true;
  auto p = platform::spawnProcess(spawn);
  if (!p.ok()) {
    unavailable_ = "aiosmtpd did not start: " + p.error().message();
    return;
  }
  impl_->process = std::move(p).value();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(root + "/ready", ec)) {
    // The wait doubles as the pause between looks at the ready file, and an early exit ends the
    // loop before the 20 seconds are up.
    auto ended = impl_->process->waitFor(std::chrono::milliseconds(20));
    if (!ended.ok() || ended->has_value() || std::chrono::steady_clock::now() > until) {
      unavailable_ = "aiosmtpd did not come up";
      return;
    }
  }
  // The STARTTLS port comes first: "2525 4650" sets startTlsPort_ to 2525 and tlsPort_ to 4650.
  std::istringstream ports(readAll(root + "/ready"));
  ports >> startTlsPort_ >> tlsPort_;
#endif
}

AiosmtpdServer::~AiosmtpdServer() {
  // The process is null when the constructor returned before spawning.
  if (impl_ && impl_->process) {
    impl_->process->input().close();
    auto ended = impl_->process->waitFor(std::chrono::seconds(5));
    if (!ended.ok() || !ended->has_value()) (void)impl_->process->kill();
  }
}

std::vector<StoredMail> AiosmtpdServer::messages() const {
  std::vector<fs::path> files;
  std::error_code ec;
  // With ec, a store that was never created yields no files instead of an exception.
  for (const auto& entry : fs::directory_iterator(impl_->dir.path() + "/store", ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives order of arrival as long as the file names sort
  // that way.
  std::sort(files.begin(), files.end());
  std::vector<StoredMail> out;
  for (const fs::path& f : files) {
    auto v = json::parse(readAll(f));
    if (!v.ok()) continue;
    StoredMail m;
    if (const json::Value* from = v->find("mail_from")) m.mailFrom = from->asString();
    m.rcptTos = strings(v->find("rcpt_tos"));
    m.mailOptions = strings(v->find("mail_options"));
    // Content that does not decode becomes an empty string, and the mail is still listed.
    if (const json::Value* c = v->find("content")) m.content = base64Decode(c->asString()).value_or("");
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace aq::testing
