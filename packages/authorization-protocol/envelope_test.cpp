/*
 * Tests opening an envelope from both ends: a client written out in the test seals a plaintext for
 * a form, and Open must give it back or refuse it with errInvalidProtocol. The fixture makes a new
 * key pair and a Valid form for each test; the tests then alter one thing at a time, in the form,
 * the texts or the private key. The remaining tests need no fixture: they pin the signed bytes,
 * the context and the limits of SecureForm, and compare secureAEAD with HKDF built by hand.
 */
#include "packages/authorization-protocol/envelope.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "client/base/encoding.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::authorization {
namespace {

// Repeats one character and encodes nothing: hex('1', 32) is 32 ones, which has the shape of an
// ID, and hex('5', 64) that of a digest.
std::string hex(char c, std::size_t n) { return std::string(n, c); }

// A form as the host would publish it, for a given X25519 public key.
SecureForm makeForm(const std::string& publicKey) {
  // Values are picked to pass Valid, so a test that alters one field knows which rule it touches.
  // Signature stays unset, since neither Valid nor Open reads it.
  SecureForm f;
  f.ProtocolVersion = 2;
  f.ID = hex('1', 32);
  f.OrgID = "org-1";
  f.AgentID = "agent-1";
  f.OwnerID = "owner-1";
  f.HostID = "host-1";
  f.KeyVersion = 1;
  f.SessionID = hex('2', 32);
  f.RequestID = hex('3', 32);
  f.InvocationID = hex('4', 32);
  f.OperationDigest = hex('5', 64);
  f.ConversationID = "conv-1";
  f.ConnectionID = hex('6', 32);
  f.CredentialVersion = 1;
  f.Schema = "password_pair";
  f.SchemaDigest = SchemaDigest("password_pair");
  f.Title = "邮箱登录";
  f.Target = "imap.example.com";
  f.Purpose = "search the inbox";
  f.PublicKey = base64Encode(publicKey);
  // A fixed expiry does not tie the tests to the day they run: it is part of the signed bytes, but
  // neither Valid nor Open compares it with a clock.
  f.ExpiresUnix = 1767225600;
  return f;
}

struct Sealed {
  std::string peer, nonce, ciphertext;  // standard base64
};

// What the owner's client does: an ephemeral X25519 key, HKDF-SHA256 written
// out as two HMACs (so it checks the library's HKDF rather than reusing it),
// and AES-256-GCM with the form's context as additional data.
Sealed sealLikeTheHumanClient(const SecureForm& form, std::string_view plaintext) {
  // The pair holds the private key first and the public key second. The public half travels in the
  // envelope, and the form's public key supplies the other side of the exchange.
  auto eph = x25519GenerateKey();
  EXPECT_TRUE(eph.ok());
  std::string formKey = *base64Decode(form.PublicKey);
  std::optional<SecretBytes> shared = x25519(eph->first.view(), formKey);
  EXPECT_TRUE(shared.has_value());
  std::array<std::uint8_t, 32> prk{}, key{};
  std::string context = form.Context();
  // HKDF extract: the salt of 32 zero bytes is the HMAC key and the shared secret is the message.
  EXPECT_TRUE(hmacSha256(std::string(32, '\0'), shared->view(), prk));
  // HKDF expand: the message is the info followed by the block counter 1. One SHA-256 block gives
  // 32 bytes, exactly the AES-256 key, so no second block is needed.
  EXPECT_TRUE(hmacSha256(std::string_view(reinterpret_cast<const char*>(prk.data()), prk.size()),
                         context + '\x01', key));
  std::optional<AesGcm> gcm = AesGcm::make(key);
  // 12 characters, the size Open demands. A constant nonce does not repeat under one key here,
  // because each call derives its key from a new ephemeral pair.
  const std::string nonce = "0123456789ab";
  std::optional<std::string> ct = gcm->seal(nonce, plaintext, context);
  EXPECT_TRUE(ct.has_value());
  return {base64Encode(eph->second), base64Encode(nonce), base64Encode(*ct)};
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on priv_ and
  // form_ belonging together.
  void SetUp() override {
    auto kp = x25519GenerateKey();
    ASSERT_TRUE(kp.ok());
    priv_ = std::move(kp->first);
    form_ = makeForm(kp->second);
    ASSERT_TRUE(form_.Valid());
  }
  // Uses the fixture's private key whatever form is passed, so a form with another public key is
  // refused by the key comparison in Open.
  Result<SecretBytes> open(const Sealed& s, const SecureForm& form) {
    return Open(priv_.view(), s.peer, s.nonce, s.ciphertext, form);
  }
  SecretBytes priv_;
  SecureForm form_;
};

void expectRefused(const Result<SecretBytes>& r, const std::string& what) {
  // Must come before error() is read, which makes sense on a failed result only. A fatal failure
  // leaves just this helper, so a calling loop goes on with its next case.
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_TRUE(r.error().is(errInvalidProtocol)) << what;
  EXPECT_EQ(r.error().message(), "invalid authorization protocol");
}

TEST_F(EnvelopeTest, RoundTripAsTheHumanClientSealsIt) {
  const std::string secret = R"({"username":"ann","password":"s3cret <&>"})";
  Sealed s = sealLikeTheHumanClient(form_, secret);
  Result<SecretBytes> plain = open(s, form_);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->view(), secret);
  // The largest plaintext and the smallest.
  for (std::size_t n : {std::size_t(1), kEnvelopeMaxPlaintext}) {
    // With the 16-byte tag these are 17 and 16400 sealed bytes, the two ends of the range Open
    // accepts.
    Result<SecretBytes> p = open(sealLikeTheHumanClient(form_, std::string(n, 'x')), form_);
    ASSERT_TRUE(p.ok()) << n;
    EXPECT_EQ(p->size(), n);
  }
}

// Seals once for form_, then opens the same envelope with copies of the form that differ in one
// signed value. A field dropped from SignedBytes would leave the context unchanged, and its case
// here would then open and fail the test.
TEST_F(EnvelopeTest, EverySignedFieldBindsTheCiphertext) {
  Sealed s = sealLikeTheHumanClient(form_, "value");
  // Each change but the first keeps the form Valid, so only the context can
  // refuse it; 2 is the only valid protocol version, which binds through Valid.
  std::vector<std::pair<std::string, std::function<void(SecureForm&)>>> changes = {
      {"protocol_version", [](SecureForm& f) { f.ProtocolVersion = 3; }},
      {"id", [](SecureForm& f) { f.ID = hex('a', 32); }},
      {"org_id", [](SecureForm& f) { f.OrgID += "x"; }},
      {"agent_id", [](SecureForm& f) { f.AgentID += "x"; }},
      {"owner_id", [](SecureForm& f) { f.OwnerID += "x"; }},
      {"host_id", [](SecureForm& f) { f.HostID += "x"; }},
      {"key_version", [](SecureForm& f) { f.KeyVersion = 2; }},
      {"authorization_session_id", [](SecureForm& f) { f.SessionID = hex('b', 32); }},
      {"authorization_request_id", [](SecureForm& f) { f.RequestID = hex('c', 32); }},
      {"invocation_id", [](SecureForm& f) { f.InvocationID = hex('d', 32); }},
      {"operation_digest", [](SecureForm& f) { f.OperationDigest = hex('e', 64); }},
      {"conversation_id", [](SecureForm& f) { f.ConversationID += "x"; }},
      {"connection_id", [](SecureForm& f) { f.ConnectionID = hex('f', 32); }},
      {"credential_version", [](SecureForm& f) { f.CredentialVersion = 2; }},
      {"schema and schema_digest", [](SecureForm& f) { f.Schema = "otp"; f.SchemaDigest = SchemaDigest("otp"); }},
      {"title", [](SecureForm& f) { f.Title += "x"; }},
      {"target", [](SecureForm& f) { f.Target += "x"; }},
      {"purpose", [](SecureForm& f) { f.Purpose += "x"; }},
      {"expires_unix", [](SecureForm& f) { f.ExpiresUnix += 1; }},
  };
  // The unchanged form must open first; otherwise the refusals below would prove nothing about the
  // changes.
  ASSERT_TRUE(open(s, form_).ok());
  for (auto& [name, change] : changes) {
    SecureForm f = form_;
    change(f);
    if (name != "protocol_version") {
      ASSERT_TRUE(f.Valid()) << name;
    }
    expectRefused(open(s, f), name);
  }
  // public_key: another key pair's form cannot open it either.
  auto other = x25519GenerateKey();
  SecureForm f = form_;
  // priv_ no longer matches the form's key, so Open stops at its public key comparison, before any
  // decoding.
  f.PublicKey = base64Encode(other->second);
  expectRefused(open(s, f), "public_key of another key");
  // Here private key and form do belong together, so the key comparison passes. The shared secret
  // and the context both differ from those used for sealing, and the tag refuses.
  expectRefused(Open(other->first.view(), s.peer, s.nonce, s.ciphertext, f), "another key's own form");
  // The signature is not signed, so it does not matter here.
  f = form_;
  f.Signature = "anything";
  EXPECT_TRUE(open(s, f).ok());
}

TEST_F(EnvelopeTest, RefusedInputs) {
  Sealed good = sealLikeTheHumanClient(form_, "value");
  // The 5 bytes of "value" and the 16-byte tag make 21 bytes.
  std::string ct = *base64Decode(good.ciphertext);
  std::string tampered = ct;
  // The last byte belongs to the tag, while body below alters the first encrypted byte; both must
  // fail authentication.
  tampered.back() ^= 1;
  std::string body = ct;
  body.front() ^= 1;
  // 32 bytes encode to 44 base64 characters ending in one '=', so the case without padding passes
  // 43 characters.
  std::string peer = *base64Decode(good.peer);
  std::string lowOrder(32, '\0');  // the identity point: every shared secret is zero
  struct Case {
    std::string what;
    Sealed s;
  } cases[] = {
      {"nonce of 11 bytes", {good.peer, base64Encode("0123456789a"), good.ciphertext}},
      {"nonce of 13 bytes", {good.peer, base64Encode("0123456789abc"), good.ciphertext}},
      {"ciphertext of 16 bytes", {good.peer, good.nonce, base64Encode(std::string(16, 'x'))}},
      {"ciphertext of 16401 bytes", {good.peer, good.nonce, base64Encode(std::string(16401, 'x'))}},
      {"nonce with a line feed", {good.peer, good.nonce + "\n", good.ciphertext}},
      {"peer key without padding", {good.peer.substr(0, good.peer.size() - 1), good.nonce, good.ciphertext}},
      {"peer key of 31 bytes", {base64Encode(peer.substr(1)), good.nonce, good.ciphertext}},
      {"peer key of 33 bytes", {base64Encode(peer + "x"), good.nonce, good.ciphertext}},
      {"ciphertext with a space", {good.peer, good.nonce, good.ciphertext.substr(0, 4) + " " + good.ciphertext.substr(4)}},
      {"peer key in the URL-safe alphabet", {"-" + good.peer.substr(1), good.nonce, good.ciphertext}},
      {"tag changed", {good.peer, good.nonce, base64Encode(tampered)}},
      {"ciphertext changed", {good.peer, good.nonce, base64Encode(body)}},
      {"low-order peer key", {base64Encode(lowOrder), good.nonce, good.ciphertext}},
      {"another peer key", {base64Encode(std::string(32, '\x09')), good.nonce, good.ciphertext}},
  };
  // Each case spoils one of the three texts and keeps the other two good, so a refusal can be put
  // down to that text.
  for (const Case& c : cases) expectRefused(open(c.s, form_), c.what);

  expectRefused(Open(priv_.view().substr(1), good.peer, good.nonce, good.ciphertext, form_), "private key of 31 bytes");
  SecureForm invalid = form_;
  // One byte over the title limit. Open checks Valid first, so the envelope itself is not reached.
  invalid.Title = std::string(201, 't');
  expectRefused(open(good, invalid), "invalid form");
}

// Pins the byte layout that signer and verifier must share. Items are written as length, colon,
// value: the leading label has 25 bytes and so starts with "25:", and protocol version 2 becomes
// "1:2".
TEST(SecureFormTest, SignedBytesAndContext) {
  SecureForm f = makeForm(std::string(32, '\x07'));
  const std::string bytes = f.SignedBytes();
  // rfind with position 0 can match at the start only, so a result of 0 means that bytes begins
  // with this text.
  EXPECT_EQ(bytes.rfind("25:orvane-credential-form-v2" "1:2" "32:" + f.ID + "5:org-1", 0), 0u) << bytes;
  std::string expiresItem = "10:1767225600";
  EXPECT_EQ(bytes.substr(bytes.size() - expiresItem.size()), expiresItem);
  // The public key stands directly before the expiry, which ends the text, so no signature can
  // follow.
  EXPECT_NE(bytes.find("44:" + f.PublicKey + expiresItem), std::string::npos);
  f.Signature = "sig";
  EXPECT_EQ(f.SignedBytes(), bytes);
  EXPECT_EQ(f.Context(), "orvane-secure-input-v2:" + Hash(bytes));
}

// Checks limits on both sides, such as 200 and 201 bytes of title. The case "schema in capitals"
// sets an empty digest on purpose: an unknown schema yields an empty digest, so equality alone
// would accept it.
TEST(SecureFormTest, Valid) {
  struct Case {
    std::string what;
    std::function<void(SecureForm&)> change;
    bool valid;
  } cases[] = {
      {"as made", [](SecureForm&) {}, true},
      {"protocol 1", [](SecureForm& f) { f.ProtocolVersion = 1; }, false},
      {"id upper case", [](SecureForm& f) { f.ID = hex('A', 32); }, false},
      {"connection id short", [](SecureForm& f) { f.ConnectionID = hex('a', 31); }, false},
      {"request id with line feed", [](SecureForm& f) { f.RequestID = hex('a', 32) + "\n"; }, false},
      {"session id empty", [](SecureForm& f) { f.SessionID.clear(); }, false},
      {"invocation id 64", [](SecureForm& f) { f.InvocationID = hex('a', 64); }, false},
      {"operation digest 32", [](SecureForm& f) { f.OperationDigest = hex('a', 32); }, false},
      {"schema digest of another schema", [](SecureForm& f) { f.SchemaDigest = SchemaDigest("otp"); }, false},
      {"schema in capitals", [](SecureForm& f) { f.Schema = "API_KEY"; f.SchemaDigest = ""; }, false},
      {"credential version 0", [](SecureForm& f) { f.CredentialVersion = 0; }, false},
      {"key version -1", [](SecureForm& f) { f.KeyVersion = -1; }, false},
      {"title of 200 bytes", [](SecureForm& f) { f.Title = std::string(200, 't'); }, true},
      {"title of 201 bytes", [](SecureForm& f) { f.Title = std::string(201, 't'); }, false},
      {"target of 500 bytes", [](SecureForm& f) { f.Target = std::string(500, 't'); }, true},
      {"target of 501 bytes", [](SecureForm& f) { f.Target = std::string(501, 't'); }, false},
      {"purpose empty", [](SecureForm& f) { f.Purpose.clear(); }, false},
      {"purpose of 501 bytes", [](SecureForm& f) { f.Purpose = std::string(501, 'p'); }, false},
      {"unchecked fields empty",
       [](SecureForm& f) {
         // Valid leaves these fields to its callers, so even a negative expiry passes. Open still
         // refuses an empty PublicKey through its key comparison.
         f.OrgID = f.AgentID = f.OwnerID = f.HostID = f.ConversationID = f.PublicKey = f.Signature = "";
         f.ExpiresUnix = -5;
       },
       true},
  };
  for (const Case& c : cases) {
    SecureForm f = makeForm(std::string(32, '\x07'));
    c.change(f);
    EXPECT_EQ(f.Valid(), c.valid) << c.what;
  }
}

TEST(SecureAEADTest, DerivesTheDocumentedKey) {
  // HKDF with a zero salt equals the two HMACs it is written out as.
  std::array<std::uint8_t, 32> secret{};
  // The same 32 bytes as secretText, held as an array because secureAEAD takes a span of bytes
  // while hmacSha256 is given text.
  secret.fill(0x42);
  std::string secretText(32, '\x42');
  std::array<std::uint8_t, 32> prk{}, key{};
  ASSERT_TRUE(hmacSha256(std::string(32, '\0'), secretText, prk));
  ASSERT_TRUE(hmacSha256(std::string_view(reinterpret_cast<const char*>(prk.data()), 32), "ctx\x01", key));
  Result<AesGcm> ours = secureAEAD(secret, "ctx");
  ASSERT_TRUE(ours.ok());
  std::optional<AesGcm> theirs = AesGcm::make(key);
  // Sealing with the key derived by hand and opening with secureAEAD's cipher shows that both hold
  // the same key. The nonce text is 12 bytes long.
  std::optional<std::string> ct = theirs->seal("nonce-nonce!", "hello", "aad");
  std::optional<SecretBytes> pt = ours->open("nonce-nonce!", *ct, "aad");
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(pt->view(), "hello");
}

}  // namespace
}  // namespace aq::authorization
