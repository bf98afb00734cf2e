// Open over hostile envelopes and forms: never a crash or a leak, and only
// the one error. The input is split into the envelope's three texts and a
// form read leniently from the rest; one fixed key pair makes the form's key
// check pass whenever the form names it, so the later steps are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/encoding.h"
#include "packages/authorization-protocol/envelope.h"
#include "packages/authorization-protocol/records.h"

namespace {

std::string_view nextPart(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view part = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace aq::authorization;
  static const std::string priv(32, '\x11');
  static const std::string pub = aq::base64Encode(*x25519PublicKey(priv));
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view peer = nextPart(rest), nonce = nextPart(rest), ct = nextPart(rest);
  SecureForm form;
  if (!readRecord(rest, form).ok()) {
    form = SecureForm{};
  }
  if (form.PublicKey.empty()) form.PublicKey = pub;
  auto plain = Open(priv, peer, nonce, ct, form);
  if (!plain.ok() && !plain.error().is(errInvalidProtocol)) std::abort();
  if (plain.ok() && (plain->empty() || plain->size() > kEnvelopeMaxPlaintext)) std::abort();
  return 0;
}
