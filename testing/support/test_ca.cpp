/*
 * Builds a small certificate tree in memory with OpenSSL and puts what a test server and its
 * clients need into a temporary directory. The constructor drives it: newKey and newCert make a
 * CA, a server certificate signed by it and a self-signed one, toPem turns them into text, and
 * writeFile stores the CA certificate and the server pair. The CA certificate must be complete
 * before it signs, because the server certificate copies its name and key identifier. The CA's
 * private key lives only in the constructor, so nothing more can be signed once that returns.
 */
#include "testing/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include "client/credentials/website_login.h"

namespace aq::testing {
namespace {

// Test scaffolding: a CA that cannot be made is a broken test environment,
// so failures throw and the test framework reports them.
[[noreturn]] void fail(const std::string& what) {
  // Takes the oldest entry from this thread's OpenSSL error queue; 0 means the queue is empty, and
  // then the message is just the given text, as for a plain file error.
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error("test CA: " + what + (code != 0 ? std::string(": ") + buf : std::string()));
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context needs both certificates: "hash" is computed from the subject's public key, and
  // "keyid" is taken from the issuer's subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension " + std::string(value));
  // X509_add_ext stores a copy (-1 appends it), so the original still belongs to this function and
  // has to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed with `key`.
Cert newCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
             long serial) {
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Backdated so that small clock differences never make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, not from notBefore, so the whole validity is 604800 + 3600 = 608400 seconds.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("agent-quorvel tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The build's website too: a program under test reaches it through a
    // local proxy that tunnels to a test server.
    std::string website(credentials::websiteBaseURL());
    website = website.substr(website.find("://") + 3);
    website = website.substr(0, website.find(':'));
    addExt(cert.get(), signer, NID_subject_alt_name, ("IP:127.0.0.1,DNS:localhost,IP:::1,DNS:" + website).c_str());
  }
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer ? issuerKey : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

std::string toPem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("writing certificate");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted and a server can load
  // it without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in a failed state, so this one check covers all three
  // steps.
  if (!out.flush()) fail("writing " + path.string());
}

std::filesystem::path makeTempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = base / ("aq-test-ca-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // True only for the caller that really created the directory, so two processes never share
    // one; a name already taken leads to another try.
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  fail("cannot create a temporary directory");
}

}  // namespace

const TestCa& TestCa::shared() {
  static TestCa ca;
  return ca;
}

TestCa::TestCa() {
  Key caKey = newKey();
  Cert caCert = newCert("agent-quorvel test CA", caKey.get(), nullptr, nullptr, true, 1);
  Key serverKey = newKey();
  Cert serverCert = newCert("127.0.0.1", serverKey.get(), caCert.get(), caKey.get(), false, 2);
  Key strayKey = newKey();
  Cert strayCert = newCert("127.0.0.1", strayKey.get(), nullptr, nullptr, false, 3);

  caPem_ = toPem(caCert.get());
  server_ = CertKey{toPem(serverCert.get()), toPem(serverKey.get())};
  // Kept in memory only; no file is written for this pair.
  untrusted_ = CertKey{toPem(strayCert.get()), toPem(strayKey.get())};

  auto dir = makeTempDir();
  dir_ = dir.string();
  caPemPath_ = (dir / "ca.pem").string();
  writeFile(caPemPath_, caPem_);
  writeFile(dir / "server.pem", server_.certPem);
  writeFile(dir / "server.key", server_.keyPem);
}

TestCa::~TestCa() {
  std::error_code ec;
  // The error code overload is used so that a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace aq::testing
