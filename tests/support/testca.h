#pragma once
// Certificate authorities made by the tests themselves, and certificates
// they issue, as PEM texts ready to be written to files.
//
//   auto ca = testsupport::TestCA::Make("Test CA");
//   auto server = ca.Issue({"localhost", "127.0.0.1"});
//   // server.cert_pem (leaf then CA), server.key_pem

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sealpost::testsupport {

enum class KeyKind { RSA2048, ECP256 };

struct IssuedCert {
  std::string cert_pem;  // the leaf, then the issuing CA
  std::string key_pem;   // PKCS #8
};

class TestCA {
 public:
  // A self-signed CA with a subject key identifier. Aborts the test binary on
  // an OpenSSL failure (a broken test environment).
  static TestCA Make(const std::string& common_name, KeyKind kind = KeyKind::RSA2048);

  // A server certificate for the names (IP literals become IP entries).
  IssuedCert Issue(const std::vector<std::string>& names) const;

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  X509* cert() const { return cert_.get(); }

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace sealpost::testsupport
