/*
 * Writes a scratch tree with certificate, password file, Maildir and configuration, starts Dovecot
 * on it as a child process and waits until its port accepts a connection. Failures to find or
 * start the server, or to see it come up, are not thrown: they are left as text in unavailable_,
 * to be checked before the port is used. The order matters: messages are written, then handed to
 * the mail account, and only then does the server start. The directory and the process handle
 * share one Impl, and the destructor stops the process before either is released.
 */
#include "testing/support/dovecot_server.h"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/platform/process.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"

namespace aq::testing {
namespace fs = std::filesystem;

// Members go in reverse order, so the process handle is released before the directory the server
// works in.
struct DovecotServer::Impl {
  TempDir dir;
  std::unique_ptr<platform::Process> process;
};

namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back; 0 is
// returned when either call fails.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Tests the TCP connection only, without a TLS handshake; a refusal is normal while the server is
// still starting.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Dovecot refuses mail access as root; under root the mail user and the
// internal users are nobody, otherwise the one account we run as.
struct Account {
  std::string user;
  std::string group;
  uid_t uid;
  gid_t gid;
};

// As root this takes nobody and its primary group; if either lookup fails it falls back to the
// current account, with empty names where there is no entry.
Account mailAccount() {
  uid_t uid = ::geteuid();
  if (uid == 0) {
    passwd* pw = ::getpwnam("nobody");
    group* gr = pw ? ::getgrgid(pw->pw_gid) : nullptr;
    if (pw && gr) return {pw->pw_name, gr->gr_name, pw->pw_uid, pw->pw_gid};
  }
  passwd* pw = ::getpwuid(uid);
  group* gr = pw ? ::getgrgid(pw->pw_gid) : nullptr;
  return {pw ? pw->pw_name : "", gr ? gr->gr_name : "", uid, pw ? pw->pw_gid : ::getegid()};
}

// The root is changed on its own because the iterator yields only what lies below it.
void chownTree(const fs::path& root, const Account& a) {
  ::chown(root.c_str(), a.uid, a.gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) ::chown(e.path().c_str(), a.uid, a.gid);
}

}  // namespace

DovecotServer::DovecotServer(Options options) : impl_(std::make_unique<Impl>()) {
  auto dovecot = platform::findExecutable("dovecot");
  if (!dovecot.ok()) {
    unavailable_ = "dovecot is not installed (scripts/install-deps.sh installs dovecot-imapd)";
    return;
  }
  const std::string root = impl_->dir.path();
  // The mail and login processes run as another user and must reach the tree.
  ::chmod(root.c_str(), 0755);
  const TestCa& ca = TestCa::shared();
  writeFile(root + "/cert.pem", ca.server().certPem);
  writeFile(root + "/key.pem", ca.server().keyPem);
  ::chmod((root + "/key.pem").c_str(), 0600);
  // The fields after the password stay empty because the static userdb in the configuration
  // supplies uid, gid and home. A colon separates fields, so the password must not contain one.
  writeFile(root + "/passwd", options.user + ":{PLAIN}" + options.password + ":::\n");

  const std::string maildir = root + "/home/Maildir";
  int serial = 0;
  for (const DovecotMessage& m : options.messages) {
    std::string folder = m.folderDir.empty() ? maildir : maildir + "/" + m.folderDir;
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder + "/" + sub);
    // The empty maildirfolder file marks a Maildir++ subfolder; INBOX, the top directory, has
    // none.
    if (!m.folderDir.empty()) writeFile(folder + "/maildirfolder", "");
    // Names sort in the order given, so UIDs follow it.
    char name[64];
    // The serial 3 gives "/cur/1000000003.M000003.test:2,S"; the S flag marks the message as seen.
    // The serial runs on across folders, so no name repeats.
    std::snprintf(name, sizeof name, "/cur/%lld.M%06d.test:2,S", static_cast<long long>(1000000000 + serial),
                  serial);
    ++serial;
    std::string path = folder + name;
    writeFile(path, m.raw);
    // Set after the write, which would otherwise leave the current time as the mtime.
    timeval times[2] = {{static_cast<time_t>(m.internalDate), 0}, {static_cast<time_t>(m.internalDate), 0}};
    ::utimes(path.c_str(), times);
  }
  // Repeated outside the loop so that INBOX exists even with no messages or only foldered ones;
  // directories already there are left alone.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir + "/" + sub);
  const Account account = mailAccount();
  // Only the mail home changes owner, and only once it is complete; the key and password file stay
  // with the account that starts the server.
  chownTree(root + "/home", account);

  port_ = freePort();
  std::ostringstream conf;
  // A "<" before a path makes Dovecot read the setting's value from that file. Port 0 turns the
  // plain IMAP listener off, leaving imaps alone on port_.
  conf << "base_dir = " << root << "/run\n"
       << "state_dir = " << root << "/state\n"
       << "log_path = " << root << "/dovecot.log\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "ssl = required\n"
       << "ssl_cert = <" << root << "/cert.pem\n"
       << "ssl_key = <" << root << "/key.pem\n"
       << "ssl_min_protocol = TLSv1.2\n"
       << "auth_mechanisms = plain\n"
       << "auth_failure_delay = 0\n"
       << "default_internal_user = " << account.user << "\n"
       << "default_internal_group = " << account.group << "\n"
       << "default_login_user = " << account.user << "\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << root << "/passwd\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << account.uid << " gid=" << account.gid << " home=" << root
       << "/home\n}\n"
       << "mail_location = maildir:~/Maildir\n"
       << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
       << "  inet_listener imaps {\n    port = " << port_ << "\n    ssl = yes\n  }\n}\n"
       // Tests fail logins on purpose; the login processes must not reach
       // the penalty service, which would slow every later attempt by seconds.
       << "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
  writeFile(root + "/dovecot.conf", conf.str());

  platform::SpawnOptions spawn;
  spawn.executable = dovecot.value();
  // -F keeps Dovecot in the foreground, so the spawned process is the server itself and can be
  // waited for and stopped.
  spawn.args = {"-F", "-c", root + "/dovecot.conf"};
  spawn.errorOutput = platform::StreamMode::Null;
  spawn.endWithParent = true;
  auto p = platform::spawnProcess(spawn);
  if (!p.ok()) {
    unavailable_ = "dovecot did not start: " + p.error().message();
    return;
  }
  impl_->process = std::move(p).value();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!accepts(port_)) {
    // This wait is both the 20 ms pause between attempts and the check for an early exit, so a
    // rejected configuration is reported at once instead of after 15 seconds.
    auto ended = impl_->process->waitFor(std::chrono::milliseconds(20));
    if (!ended.ok() || ended->has_value() || std::chrono::steady_clock::now() > until) {
      unavailable_ = "dovecot did not come up; its log: " + log();
      return;
    }
  }
}

DovecotServer::~DovecotServer() {
  if (impl_ && impl_->process) {
    (void)impl_->process->terminate();
    // A polite stop gets five seconds before the process is killed.
    auto ended = impl_->process->waitFor(std::chrono::seconds(5));
    if (!ended.ok() || !ended->has_value()) (void)impl_->process->kill();
  }
}

// Gives an empty string while the log file does not exist yet.
std::string DovecotServer::log() const {
  std::ifstream f(impl_->dir.path() + "/dovecot.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace aq::testing
