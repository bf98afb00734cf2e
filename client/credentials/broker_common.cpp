/*
 * Holds a broker's input checks, its answers and its running loops. The token file and the listen
 * address are each accepted or refused with one fixed error that does not say which test failed.
 * BrokerServing runs the server on its own thread; a state under one mutex lets either the
 * server's end or a cancelled context wake the waiting caller. The server has to be shut down
 * before the join, which otherwise waits for it.
 */
#include "client/credentials/broker_common.h"

#include <algorithm>
#include <array>

#include "client/base/encoding.h"
#include "client/base/ip_address.h"
#include "client/base/text.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"

namespace aq::credentials {

namespace {

constexpr std::size_t kTokenFileMaxBytes = 256;
constexpr std::size_t kTokenBytes = 32;

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

}  // namespace

LoopbackResponse brokerAnswer(int status, const json::Value& body) {
  LoopbackResponse res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/json");
  res.headers.emplace_back("Cache-Control", "no-store");
  res.body = json::write(body);
  res.body.push_back('\n');
  return res;
}

Result<Secret> loadBrokerToken(const std::string& tokenFile) {
  if (!platform::isAbsolutePath(tokenFile)) return unavailable();
  auto status = platform::linkStatus(tokenFile);
  // Type and size are tested before the read, so a device or an oversized file never reaches
  // readStateFile; exactly 256 bytes still passes.
  if (!status.ok() || status->type != platform::FileType::Regular || status->size > kTokenFileMaxBytes) {
    return unavailable();
  }
  // A token that others can read is no secret: the file must be as private
  // as the vault's own.
  if (!verifyVaultACL(tokenFile, true).ok()) return unavailable();
  auto read = readStateFile(tokenFile, kTokenFileMaxBytes);
  if (!read.ok()) return unavailable();
  Secret raw(std::move(read).value());
  // The trimmed text becomes a string of its own before raw is wiped, so the token does not depend
  // on the wiped bytes.
  Secret token(std::string(trimSpace(raw.bytes())));
  raw.wipe();
  auto decoded = base64UrlDecode(token.bytes());
  if (!decoded) return unavailable();
  Secret bytes(std::move(*decoded));
  // Decoding serves only to prove the length: 32 bytes take 43 characters without padding. The
  // text is what gets returned and later compared.
  if (bytes.size() != kTokenBytes) return unavailable();
  return token;
}

Result<loopbackListenAddress> parseLoopbackListen(const std::string& listen) {
  std::string_view text = listen;
  // The last colon is the split, so "[::1]:8080" gives "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return unavailable();
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return unavailable();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    // An IPv6 host must be bracketed, or the port cannot be told apart.
    return unavailable();
  }
  // Digits only, five at most: signs and spaces are refused and the number cannot overflow. 99999
  // gets through here and fails the range test below; port 0 is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return unavailable();
  }
  auto number = parseInt64(port);
  if (!number || *number > 65535) return unavailable();
  bool loopback = false;
  if (auto v4 = parseIPv4Literal(host)) {
    loopback = (*v4)[0] == 127;
  } else if (auto v6 = parseIPv6Literal(host)) {
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped 127.x.y.y names the same loopback.
    loopback = *v6 == kLoopback6 || (std::equal(kMapped.begin(), kMapped.end(), v6->begin()) && (*v6)[12] == 127);
  } else {
    return unavailable();
  }
  if (!loopback) return unavailable();
  return loopbackListenAddress{std::string(host), static_cast<uint16_t>(*number)};
}

bool brokerTokenMatches(std::string_view given, const Secret& token) {
  const std::string& expected = token.bytes();
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A bit once set in diff stays set, so one differing byte anywhere keeps the result from being
    // zero.
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

void runTicker(Clock& clock, std::chrono::milliseconds interval, const std::shared_ptr<CancelToken>& ctx,
               const std::function<void()>& pass) {
  // The interval must be positive, or the catch-up loop at the end would never finish. With 10 s,
  // a first pass that ends at 35 s moves next from 20 through 30 to 40.
  TimePoint next = clock.now() + interval;
  while (!ctx->cancelled()) {
    TimePoint now = clock.now();
    if (now < next && clock.sleepFor(next - now, ctx.get())) return;
    if (ctx->cancelled()) return;
    pass();
    next += interval;
    now = clock.now();
    while (next <= now) next += interval;
  }
}

BrokerServing::BrokerServing(std::shared_ptr<LoopbackServer> server) {
  // The thread keeps its own references to the server and the state, so both outlive whatever the
  // caller releases.
  thread_ = std::thread([server = std::move(server), state = state_] {
    (void)server->serve();
    MutexLock lock(state->mu);
    state->ended = true;
    state->changed.notifyAll();
  });
}

bool BrokerServing::waitForEnd(const std::shared_ptr<CancelToken>& ctx) {
  const std::shared_ptr<State> state = state_;
  // Taking the mutex before notifying means a cancellation cannot fall between the loop's test and
  // its wait and go unnoticed.
  uint64_t wake = ctx->onCancel([state] {
    MutexLock lock(state->mu);
    state->changed.notifyAll();
  });
  bool stoppedByItself = false;
  {
    MutexLock lock(state->mu);
    while (!state->ended && !ctx->cancelled()) state->changed.wait(state->mu);
    // When both have happened the cancellation counts, so a requested stop is not reported as the
    // server's own end.
    stoppedByItself = state->ended && !ctx->cancelled();
  }
  ctx->remove(wake);
  return stoppedByItself;
}

}  // namespace aq::credentials
