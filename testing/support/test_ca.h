// A throwaway certificate authority for HTTPS tests, generated at run time.
#pragma once

#include <string>

namespace aq::testing {

// A PEM certificate chain and its private key.
struct CertKey {
  std::string certPem;
  std::string keyPem;
};

class TestCa {
 public:
  // The process-wide test CA, created on first use; its directory goes at exit.
  static const TestCa& shared();

  // Generates a fresh CA and its certificates in a new temporary directory.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate file: point SSL_CERT_FILE at it to trust the server.
  const std::string& caPemPath() const { return caPemPath_; }
  const std::string& caPem() const { return caPem_; }
  // For "127.0.0.1", "localhost" and "::1", signed by the CA.
  const CertKey& server() const { return server_; }
  // Self-signed for the same names: no client trusting the CA accepts it.
  const CertKey& untrusted() const { return untrusted_; }
  const std::string& directory() const { return dir_; }

 private:
  std::string dir_;
  std::string caPemPath_;
  std::string caPem_;
  CertKey server_;
  CertKey untrusted_;
};

}  // namespace aq::testing
