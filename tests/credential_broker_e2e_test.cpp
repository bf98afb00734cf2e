// The credential broker as an operator runs it: the host enrolled with
// setup, its configuration written, its key made and its description
// registered, a vault made, then `credential-broker` started as a process
// with a token file. A local caller starts protected operations and polls
// them while the owner approves and fills the form on the service: a mail
// search against a real Dovecot, a website login against a local HTTPS site,
// a protected file's deletion. A broker killed at random points again and
// again must still end each operation once and run it at most once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "client/base/encoding.h"
#include "client/base/http.h"
#include "client/core/api_client.h"
#include "client/credentials/website_login.h"
#include "client/platform/files.h"
#include "testing/local_service/local_service.h"
#include "testing/support/dovecot_server.h"
#include "testing/support/json_members.h"
#include "testing/support/protected_host.h"
#include "testing/support/run_program.h"
#include "testing/support/scratch.h"
#include "testing/support/test_ca.h"
#include "testing/support/test_server.h"

namespace aq {
namespace {

using aq::testing::hexID;
using aq::testing::ProgramOptions;
using aq::testing::ProgramResult;
using aq::testing::str;
using namespace std::chrono_literals;

// Drives a broker process over loopback HTTP while playing the owner and the form through the
// service's /_emulator routes. An operation waits for approval, then for a form if no saved
// credential serves, and is polled until it settles. enrol() must run before startBroker(),
// because it creates the vault, configuration, token file and port that the broker's arguments
// rely on. Program output and broker answers gather in one string, which tests search for secrets.
// The last test kills the broker repeatedly, then compares its journals with the service's
// counters and Dovecot's log.
const std::string kOpaque =
    "secure input unavailable; inspect host policy or request state (no input or adapter output is returned)";
constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "dovecot-pw-broker-8812";

// An unreadable file gives an empty string and no test failure, so a caller cannot tell it from an
// empty file.
std::string slurp(const std::string& path) {
  auto bytes = platform::readFile(path);
  return bytes.ok() ? *bytes : std::string();
}

// The number fixes both ids: n = 1 gives hexID(1) for the operation and hexID(5001) for its task.
// The same arguments therefore build the same body, which lets a caller start a known operation
// again. The subject is spliced in without escaping, so it must hold no quote or backslash.
std::string searchBody(int n, const std::string& subject = "Quarterly") {
  return "{\"id\":\"" + hexID(n) + "\",\"task_id\":\"" + hexID(5000 + n) +
         "\",\"thread_id\":\"thread-e2e\",\"runtime_id\":\"runtime-e2e\",\"action\":\"mail.search\","
         "\"query\":{\"subject\":\"" + subject + "\",\"since\":\"2024-12-01\",\"before\":\"2025-02-01\",\"limit\":10}}";
}

// The file is named by its id from the host's protected_files map, never by its path.
std::string fileBody(int n, const std::string& fileId) {
  return "{\"id\":\"" + hexID(n) + "\",\"task_id\":\"" + hexID(5000 + n) +
         "\",\"thread_id\":\"thread-e2e\",\"runtime_id\":\"runtime-e2e\",\"action\":\"file.delete\",\"file_id\":\"" +
         fileId + "\"}";
}

std::string loginBody(int n) {
  return "{\"id\":\"" + hexID(n) + "\",\"task_id\":\"" + hexID(5000 + n) +
         "\",\"thread_id\":\"thread-e2e\",\"runtime_id\":\"runtime-e2e\",\"action\":\"web.login\"}";
}

std::string reference(int n) { return "{\"id\":\"" + hexID(n) + "\"}"; }

// One Dovecot for the whole suite, with the message the searches find.
aq::testing::DovecotServer& dovecot() {
  // Built on the first call and kept until the process ends, so its log grows across tests. Login
  // counts must therefore be compared as differences.
  static aq::testing::DovecotServer* server = [] {
    aq::testing::DovecotServer::Options o;
    o.user = kUser;
    o.password = kPassword;
    // 1736154000 is the same instant as the Date header, 09:00 UTC on 6 January 2025, which lies
    // inside the window that searchBody() asks for.
    o.messages = {{"From: Boss <boss@example.test>\r\nTo: alice@example.test\r\nSubject: Quarterly report\r\n"
                   "Date: Mon, 6 Jan 2025 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: text/plain\r\n\r\nsecret body\r\n",
                   1736154000, ""}};
    return new aq::testing::DovecotServer(std::move(o));
  }();
  return *server;
}

class CredentialBrokerCliTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, so the broker is ended here too. Members are
  // destroyed only after this body, so the ones stopBroker() uses still exist.
  ~CredentialBrokerCliTest() override { stopBroker(); }

  // Enrols and describes the host the way its operator does; files maps
  // protected file ids to paths.
  void enrol(bool mail, const std::map<std::string, std::string>& files = {}) {
    // The order follows the dependencies: the vault's parent directory exists before the vault is
    // made, and the configuration is written before credential-host-init runs. A test that wants a
    // website must set that member first, because it is read only while the configuration is
    // built.
    ASSERT_EQ(cli({"setup", "--server", service.url(), "--profile", "host"}).exitCode, 0);
    ASSERT_EQ(::mkdir(tmp.sub("vaults").c_str(), 0700), 0);
    vault = tmp.sub("vaults/v");
    ASSERT_EQ(cli({"secure-vault-init", "--vault-dir", vault}).exitCode, 0);
    json::Value config = json::Value::record();
    config.set("host_id", "0123456789abcdef0123456789abcdef");
    config.set("key_version", 1);
    config.set("owner_id", aq::testing::kProtectedOwnerID);
    config.set("conversation_id", "22222222222222222222222222222222");
    config.set("connection_id", "33333333333333333333333333333333");
    config.set("vault_directory", vault);
    config.set("alias", "work mail");
    if (!website.empty()) config.set("website", website);
    if (mail) {
      json::Value m = json::Value::record();
      m.set("address", dovecot().address());
      m.set("server_name", "localhost");
      m.set("mailbox", "INBOX");
      config.set("mail", std::move(m));
    }
    json::Value fileMap = json::Value::object();
    for (const auto& [id, path] : files) fileMap.set(id, path);
    config.set("protected_files", std::move(fileMap));
    config.set("isolation_verified", true);
    writePrivate(dir + "/credential-host.json", json::write(config) + "\n");
    ASSERT_EQ(cli({"credential-host-init", "--profile", "host"}).exitCode, 0);
    ProgramResult describe = cli({"credential-host-describe", "--profile", "host"});
    ASSERT_EQ(describe.exitCode, 0) << describe.err;
    auto description = json::parse(describe.out);
    ASSERT_TRUE(description.ok());
    // The owner is added to what the program printed before the description goes to the service.
    // It is the same id that the configuration names.
    description->set("owner_id", aq::testing::kProtectedOwnerID);
    control("POST", "/_emulator/credential-hosts", &*description);
    token = base64UrlEncode(std::string(32, '\x42'));
    tokenFile = tmp.sub("broker.token");
    // The file holds the token with a line break, while call() sends it without one.
    writePrivate(tokenFile, token + "\n");
    { aq::testing::TestServer probe; port = probe.port(); }
  }

  // The profile carries nothing but the server's address, so these calls use no enrolled identity.
  // A new client is made each time, so the owner thread shares none with the main thread.
  Client anon() {
    Profile p;
    p.ServerURL = service.url();
    return std::move(Client::make(p).value());
  }
  // A failed call is reported but does not stop the test; the caller then gets whatever the answer
  // holds, possibly an empty value.
  json::Value control(const std::string& method, const std::string& path, const json::Value* body) {
    json::Value answer;
    Status s = anon().json(method, path, body, &answer);
    EXPECT_TRUE(s.ok()) << method << " " << path << ": " << s.error().message();
    return answer;
  }
  // The authorization request has the operation's own id, so decide(20) approves the operation
  // started with hexID(20).
  void decide(int n) {
    json::Value body = json::Value::object();
    body.set("state", "approved");
    control("POST", "/_emulator/authorization-requests/" + hexID(n) + "/decision", &body);
  }
  void submit(const std::string& form, const std::string& username, const std::string& password) {
    json::Value body = json::Value::object();
    body.set("username", username);
    body.set("password", password);
    // Saving the connection is what lets the next operation of the same kind go ahead without a
    // form.
    body.set("save_connection", true);
    control("POST", "/_emulator/credential-inputs/" + form + "/submit", &body);
  }
  json::Value state() { return control("GET", "/_emulator/authorization", nullptr); }

  ProgramOptions options() {
    ProgramOptions o;
    o.env["AGENT_QUORVEL_HOME"] = home;
    o.env["AGENT_QUORVEL_INVITE"] = invite;
    o.env["http_proxy"] = std::nullopt;
    // The broker's IMAP adapter trusts Dovecot's test-CA certificate.
    o.env["SSL_CERT_FILE"] = aq::testing::TestCa::shared().caPemPath();
    // Read each time a program is started, so the proxy must be chosen before enrol() and
    // startBroker(). It is set for https only, which leaves plain HTTP calls to the local service
    // out of the tunnel.
    if (!proxyURL.empty()) o.env["https_proxy"] = proxyURL;
    o.timeout = 120s;
    return o;
  }
  ProgramResult cli(const std::vector<std::string>& args) {
    ProgramResult r = aq::testing::runProgram(AQ_EXECUTABLE, args, options());
    seen += r.out + r.err;
    return r;
  }
  void writePrivate(const std::string& path, const std::string& text) {
    aq::testing::writeFileOrDie(path, text);
    // The mode is set explicitly, so it does not depend on the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  std::vector<std::string> brokerArgs() {
    return {"credential-broker", "--profile", "host", "--listen", "127.0.0.1:" + std::to_string(port),
            "--token-file", tokenFile};
  }
  void startBroker() {
    broker.emplace(aq::testing::startProgram(AQ_EXECUTABLE, brokerArgs(), options()));
    // Up to 400 tries, 25 ms apart, give the broker about ten seconds besides the time of the
    // calls. A connection refused during startup comes back as an empty response and only counts
    // as "not yet".
    for (int i = 0; i < 400; ++i) {
      if (call("GET", "/v1/capabilities").status == 200) return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the broker did not listen";
  }
  void stopBroker() {
    // Does nothing without a running broker, so a test may stop it early and the destructor may
    // call this again.
    if (!broker) return;
    ::kill(broker->pid(), SIGTERM);
    ProgramResult r = broker->wait();
    // The broker's output is added only now, which is why tests stop it before they search the
    // collected text.
    seen += r.out + r.err;
    broker.reset();
  }

  http::Response call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) {
    http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.push_back({"Authorization", "Bearer " + token});
    req.body = body;
    req.timeout = 60s;
    auto res = http::perform(req);
    // A transport error becomes an empty response and not a test failure, because the kill test
    // keeps calling while no broker is listening.
    if (!res.ok()) return http::Response{};
    seen += res->body;
    return *res;
  }
  json::Value post(const std::string& path, const std::string& body) {
    auto v = json::parse(call("POST", path, body).body);
    // An answer that is not JSON, including the empty body of a failed call, becomes a default
    // value; callers test isObject() before they trust it.
    return v.ok() ? *v : json::Value();
  }
  // Polls status until pred holds (or gives up after ~30 s).
  json::Value pollUntil(int n, const std::function<bool(const json::Value&)>& pred) {
    json::Value last;
    for (int i = 0; i < 300; ++i) {
      last = post("/v1/operations/status", reference(n));
      // The predicate sees objects only, so an unanswered poll is just tried again.
      if (last.isObject() && pred(last)) return last;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "operation " << n << " stayed at " << json::write(last);
    return last;
  }
  // "unknown" counts as an end like the others: the outcome could not be established, and the
  // operation is not waited for any longer. A state such as "awaiting_authorization" is not
  // settled.
  static bool settled(const json::Value& r) {
    const std::string s = str(r, "state");
    return s == "succeeded" || s == "failed" || s == "unknown" || s == "cancelled" || s == "denied" || s == "expired";
  }

  aq::testing::LocalService service;
  aq::testing::TempDir tmp;
  // These initialisers run in declaration order and build on each other: home needs tmp, dir needs
  // home, and invite needs service. Moving them would read members that are not yet constructed.
  std::string home = tmp.sub("home");
  std::string dir = home + "/profiles/host";
  std::string invite = service.createInvitation();
  std::string vault;
  std::string token;
  std::string tokenFile;
  // Chosen once in enrol() and kept, so a restarted broker listens at the address its callers
  // already use.
  uint16_t port = 0;
  std::optional<aq::testing::RunningProgram> broker;
  std::string website;   // the host's website, when it has one
  std::string proxyURL;  // the broker's https_proxy, when set
  // Holds the output of cli() runs and of brokers ended by stopBroker(), and the bodies that
  // call() received.
  std::string seen;
};

TEST_F(CredentialBrokerCliTest, AProtectedMailSearchAndASecondThatNeedsNoForm) {
  if (!dovecot().unavailable().empty()) GTEST_SKIP() << dovecot().unavailable();
  enrol(true);
  startBroker();
  // A second broker of the profile is refused at once, with the one line.
  ProgramResult second = cli(brokerArgs());
  // The second broker has the same profile, port and token file as the running one. Its message is
  // the general one, which does not say why it was refused.
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, kOpaque + "\n");

  json::Value begun = post("/v1/operations/start", searchBody(1));
  ASSERT_EQ(str(begun, "state"), "awaiting_authorization") << json::write(begun);
  decide(1);
  // The form's id appears only after the approval, so the wait is for the id and not for a
  // particular state.
  json::Value asking = pollUntil(1, [](const json::Value& r) { return !str(r, "credential_request_id").empty(); });
  submit(str(asking, "credential_request_id"), kUser, kPassword);
  json::Value done = pollUntil(1, settled);
  ASSERT_EQ(str(done, "state"), "succeeded") << json::write(done) << dovecot().log();
  ASSERT_NE(done.find("mail_result"), nullptr);
  EXPECT_EQ(done.find("mail_result")->find("items")->size(), 1u);

  // A new id makes this a separate operation: it still needs the owner's approval, but no form.
  json::Value again = post("/v1/operations/start", searchBody(2));
  EXPECT_EQ(str(again, "credential_request_id"), "") << "the saved credential serves";
  decide(2);
  EXPECT_EQ(str(pollUntil(2, settled), "state"), "succeeded");

  const json::Value st = state();
  // One input for two operations confirms from the service's side that the second never asked for
  // a form.
  EXPECT_EQ(st.find("inputs")->size(), 1u);
  for (int n : {1, 2}) EXPECT_EQ(st.find("executions")->find(hexID(n))->find("executes")->asInt64(), 1) << n;
  stopBroker();
  // Metadata only, and the password nowhere but the vault's sealed slot.
  EXPECT_EQ(seen.find("Quarterly report"), std::string::npos);
  EXPECT_EQ(seen.find(kPassword), std::string::npos);
}

TEST_F(CredentialBrokerCliTest, AProtectedFileIsDeletedOnceOnApproval) {
  const std::string files = tmp.sub("files");
  ASSERT_EQ(::mkdir(files.c_str(), 0700), 0);
  const std::string report = files + "/report.txt";
  writePrivate(report, "quarterly numbers");
  enrol(false, {{"report", report}});
  startBroker();
  json::Value caps = *json::parse(call("GET", "/v1/capabilities").body);
  // Callers see the file's id only; its path stays in the host's configuration.
  EXPECT_EQ(json::write(*caps.find("protected_files")), "[\"report\"]");
  json::Value begun = post("/v1/operations/start", fileBody(20, "report"));
  ASSERT_EQ(str(begun, "state"), "awaiting_authorization") << json::write(begun);
  // A deletion uses no credential, so it waits for approval alone.
  EXPECT_EQ(str(begun, "credential_request_id"), "");
  decide(20);
  EXPECT_EQ(str(pollUntil(20, settled), "state"), "succeeded");
  EXPECT_FALSE(platform::isRegularFile(report));
  EXPECT_EQ(state().find("executions")->find(hexID(20))->find("executes")->asInt64(), 1);
}

// A proxy on loopback that answers every CONNECT by tunnelling to one local
// port, whatever host the request names: the broker process reaches the
// build's fixed website through it (https_proxy), and a local HTTPS site
// whose certificate also names that website answers.
class TunnelProxy {
 public:
  explicit TunnelProxy(uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address has port 0, so the kernel picks a free one and getsockname() reads it back.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    EXPECT_EQ(::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4() fails once the destructor shuts the listener down, which is how this thread
        // ends.
        if (c < 0) return;
        std::thread([this, c] { tunnel(c); }).detach();
      }
    });
  }
  // The shutdown comes first because on Linux it wakes a thread blocked in accept4(), which
  // closing the descriptor alone need not do. Without it the join could wait forever.
  ~TunnelProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accepting_.join();
  }
  uint16_t port() const { return port_; }
  std::atomic<int> tunnels{0};

 private:
  void tunnel(int c) {
    std::string head;
    char buf[16384];
    // A request may arrive in pieces, so reading goes on to the blank line that ends the headers,
    // or until 4096 bytes have been gathered.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    // The host named in the request is never looked at; the connection goes to target_ on
    // loopback. Any method but CONNECT is dropped without an answer.
    if (!head.starts_with("CONNECT ") || ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(t);
      return (void)::close(c);
    }
    // Counted only once the local site has accepted the connection, so the count shows tunnels
    // that were really opened.
    ++tunnels;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
    // The tunnel ends after 30 seconds without traffic, or as soon as either side closes.
    for (bool open = true; open && ::poll(fds, 2, 30000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        // Index 1 - i is the opposite end: what is read from the client goes to the site, and the
        // reverse. A hang-up also sets revents, and the read then returns 0 and closes the tunnel.
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
    ::close(t);
    ::close(c);
  }

  uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
};

TEST_F(CredentialBrokerCliTest, AWebsiteLoginIsProvenSavedAndTheSecondNeedsNoForm) {
  aq::testing::TestServer site(aq::testing::TestServer::Tls::Trusted);
  std::atomic<int> logins{0};
  site.on("POST", "/api/user/login", [&logins](const aq::testing::ReceivedRequest& r) {
    // Counted before the password is checked, so a rejected attempt would also show in the total.
    ++logins;
    if (r.body.find("site-pw-broker-4471") == std::string::npos) {
      return aq::testing::Reply::json(401, R"({"status":"error"})");
    }
    return aq::testing::Reply::json(200, R"({"status":"ok","data":{"access_token":"tok-broker","user_id":42}})");
  });
  site.on("GET", "/api/user/profile", [](const aq::testing::ReceivedRequest&) {
    // The user_id is the same 42 that the login answer gives, so the two answers agree on the
    // account.
    return aq::testing::Reply::json(200, R"({"status":"ok","data":{"user_id":42}})");
  });
  TunnelProxy proxy(site.port());
  proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Must be set before enrol(), which copies it into the host's configuration.
  website = std::string(credentials::websiteBaseURL());
  enrol(false);
  startBroker();
  json::Value caps = *json::parse(call("GET", "/v1/capabilities").body);
  // Without mail or protected files in the configuration, only the login is offered.
  EXPECT_EQ(json::write(*caps.find("actions")), "[\"web.login\"]");

  json::Value begun = post("/v1/operations/start", loginBody(10));
  ASSERT_EQ(str(begun, "state"), "awaiting_authorization") << json::write(begun);
  decide(10);
  json::Value asking = pollUntil(10, [](const json::Value& r) { return !str(r, "credential_request_id").empty(); });
  submit(str(asking, "credential_request_id"), "alice", "site-pw-broker-4471");
  json::Value done = pollUntil(10, settled);
  ASSERT_EQ(str(done, "state"), "succeeded") << json::write(done);
  ASSERT_NE(done.find("web_result"), nullptr);
  EXPECT_TRUE(done.find("web_result")->find("authenticated")->asBool());
  EXPECT_TRUE(done.find("web_result")->find("saved")->asBool());

  json::Value again = post("/v1/operations/start", loginBody(11));
  EXPECT_EQ(str(again, "credential_request_id"), "");
  decide(11);
  EXPECT_EQ(str(pollUntil(11, settled), "state"), "succeeded");
  // One login for each operation: the saved credential spares the second one the form, not the
  // login itself.
  EXPECT_EQ(logins.load(), 2);
  // A lower bound is enough here: it proves that the broker came through the proxy, whatever the
  // number of connections it needed.
  EXPECT_GE(proxy.tunnels.load(), 1);
  stopBroker();
  EXPECT_EQ(seen.find("site-pw-broker-4471"), std::string::npos);
  EXPECT_EQ(seen.find("tok-broker"), std::string::npos);
}

// The broker is killed at random points while a caller drives 50
// operations through it and the owner approves them; after each kill it is
// started again. Every operation still ends once, no execution is claimed
// twice, and no adapter run is repeated (Dovecot counts the logins).
TEST_F(CredentialBrokerCliTest, KilledAtRandomPointsEveryOperationEndsOnceAndRunsAtMostOnce) {
  if (!dovecot().unavailable().empty()) GTEST_SKIP() << dovecot().unavailable();
  const std::string files = tmp.sub("files");
  ASSERT_EQ(::mkdir(files.c_str(), 0700), 0);
  std::map<std::string, std::string> paths;
  for (int i = 0; i < 10; ++i) {
    const std::string p = files + "/f" + std::to_string(i);
    writePrivate(p, "file " + std::to_string(i));
    paths["f" + std::to_string(i)] = p;
  }
  enrol(true, paths);
  startBroker();
  // The credential is saved first, so the operations below need no form.
  ASSERT_EQ(str(post("/v1/operations/start", searchBody(99)), "state"), "awaiting_authorization");
  decide(99);
  json::Value asking = pollUntil(99, [](const json::Value& r) { return !str(r, "credential_request_id").empty(); });
  submit(str(asking, "credential_request_id"), kUser, kPassword);
  ASSERT_EQ(str(pollUntil(99, settled), "state"), "succeeded") << dovecot().log();
  auto logins = [] {
    // Counts the log lines by their marker text, moving one character on after each match so that
    // the same one is not found twice.
    const std::string log = dovecot().log();
    std::size_t count = 0;
    for (std::size_t at = log.find("Login: user=<"); at != std::string::npos; at = log.find("Login: user=<", at + 1)) {
      ++count;
    }
    return count;
  };
  // Taken after operation 99, so the login that saved the credential is not counted with those
  // below.
  const std::size_t loginsBefore = logins();

  std::vector<int> ops;
  for (int i = 0; i < 40; ++i) ops.push_back(100 + i);  // searches
  for (int i = 0; i < 10; ++i) ops.push_back(200 + i);  // deletions
  // Ids below 200 are searches and the rest are deletions: 105 searches for "op105", and 203
  // deletes "f3". The checks at the end use the same boundary.
  auto bodyOf = [](int n) { return n < 200 ? searchBody(n, "op" + std::to_string(n)) : fileBody(n, "f" + std::to_string(n - 200)); };

  std::atomic<bool> stop{false};
  // The owner talks to the service and not to the broker, so approvals go on while the broker is
  // down.
  std::thread owner([&] {
    while (!stop) {
      const json::Value st = state();
      if (const json::Value* requests = st.find("requests")) {
        for (const auto& m : requests->members()) {
          if (str(m.value, "state") != "pending") continue;
          json::Value body = json::Value::object();
          body.set("state", "approved");
          json::Value answer;
          (void)anon().json("POST", "/_emulator/authorization-requests/" + m.key + "/decision", &body, &answer);
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  // The caller: starts every operation (again after a kill: the start of
  // a known id answers the operation) and polls the unsettled ones.
  std::atomic<bool> callerStop{false};
  std::thread caller([&] {
    while (!callerStop) {
      for (int n : ops) {
        // Checked inside the pass as well, so that the join need not wait for all 50 operations.
        if (callerStop) break;
        json::Value r = post("/v1/operations/start", bodyOf(n));
        // While the broker is down the answer is no object, and the operation is tried again on
        // the next pass.
        if (!r.isObject() || settled(r)) continue;
        (void)post("/v1/operations/status", reference(n));
      }
    }
  });

  // The fixed seed repeats the sequence of delays, though the point each kill hits in the broker's
  // work still varies.
  std::mt19937 rng(20261229);
  int kills = 0;
  for (int round = 0; round < 40 && kills < 24; ++round) {
    // The delay is between 30 and 329 ms, as rng() % 300 is at most 299.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
    if (!broker) break;
    ::kill(broker->pid(), SIGKILL);
    ProgramResult r = broker->wait();
    broker.reset();
    // A broker that had already ended by itself does not count as a kill. Up to 40 rounds leave
    // room to reach the 20 that the test requires.
    if (r.signal == SIGKILL) ++kills;
    // Started without startBroker()'s wait for an answer, so a later kill can also fall during
    // startup and recovery.
    broker.emplace(aq::testing::startProgram(AQ_EXECUTABLE, brokerArgs(), options()));
  }
  // Left alone, the broker brings every operation to its end.
  std::this_thread::sleep_for(500ms);
  // If time runs out nothing fails here; an operation that is still open is caught by the journal
  // check below.
  for (int i = 0; i < 600; ++i) {
    bool all = true;
    for (int n : ops) {
      if (!settled(post("/v1/operations/status", reference(n)))) all = false;
    }
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  // The caller, the owner and the broker all end before the counters and journals are read, so
  // those can no longer move.
  callerStop = true;
  caller.join();
  stop = true;
  owner.join();
  stopBroker();
  EXPECT_GE(kills, 20);

  const json::Value st = state();
  std::size_t executed = 0;
  for (int n : ops) {
    const json::Value journal = *json::parse(slurp(dir + "/authorization-" + hexID(n) + ".json"));
    ASSERT_TRUE(journal.isObject()) << n;
    const std::string endState = str(journal, "state");
    EXPECT_TRUE(settled(journal)) << n << " " << endState;
    const json::Value* exec = st.find("executions")->find(hexID(n));
    // An operation without an entry was never executed, which counts as 0 and is allowed unless it
    // succeeded.
    const int64_t executes = exec ? exec->find("executes")->asInt64().value_or(0) : 0;
    EXPECT_LE(executes, 1) << n;
    if (endState == "succeeded") {
      EXPECT_EQ(executes, 1) << n;
    }
    executed += static_cast<std::size_t>(executes);
    const json::Value* done = st.find("completions")->find(hexID(n));
    ASSERT_NE(done, nullptr) << n;
    // The service must have accepted exactly one completion, and its state must agree with the
    // broker's own journal.
    EXPECT_EQ(done->find("accepted")->asInt64(), 1) << n;
    EXPECT_EQ(str(*done, "state"), endState) << n;
    // Once an operation has settled, its journal must no longer hold the private key.
    EXPECT_EQ(str(journal, "private_key"), "") << n;
    // A kill between the deletion and the saved outcome leaves "unknown":
    // then the file may be gone or not; any other end says which.
    if (n >= 200 && endState != "unknown") {
      EXPECT_EQ(!platform::isRegularFile(paths["f" + std::to_string(n - 200)]), endState == "succeeded") << n;
    }
  }
  // One login per search that ran; none repeated.
  std::size_t searches = 0;
  for (int n : ops) {
    if (n >= 200) continue;
    const json::Value* exec = st.find("executions")->find(hexID(n));
    // Adds up the executions that the service granted to searches, as the upper limit for the
    // logins.
    if (exec) searches += static_cast<std::size_t>(exec->find("executes")->asInt64().value_or(0));
  }
  const std::size_t ran = logins() - loginsBefore;
  // If the marker text ever stopped matching the log, the count would be 0 and the limit below
  // would hold without proving anything.
  EXPECT_GT(ran, 0u) << "Dovecot's log counts the logins";
  // Not an equality: a kill may fall after an execution was claimed but before its login, which
  // leaves fewer logins than searches.
  EXPECT_LE(ran, searches);
  EXPECT_GT(executed, 0u);
  std::cout << "kills " << kills << ", executed " << executed << " of " << ops.size() << ", IMAP logins " << ran
            << " for " << searches << " searches\n";
  std::string everything;
  auto names = platform::listDirectory(dir);
  ASSERT_TRUE(names.ok());
  // Covers the files directly in the profile directory, where the journals are. The vault lies
  // elsewhere, under tmp.
  for (const std::string& name : *names) everything += slurp(dir + "/" + name);
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
  EXPECT_EQ(seen.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace aq
