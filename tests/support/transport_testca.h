#pragma once
// A certificate authority made on the spot for TLS tests: issues server
// certificates for given host names and addresses (P-256 keys, valid from an
// hour ago for a day).
//
//   auto ca = testsupport::TestCa::Create("Test CA");
//   auto leaf = ca.Issue({"localhost", "127.0.0.1"});
//   // ca.cert_pem to trust; leaf.cert_pem + leaf.key_pem to serve

#include <string>
#include <vector>

namespace sealpost::testsupport {

struct IssuedCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  static TestCa Create(const std::string& common_name);

  // names: DNS names and IP literals, the first also the subject's CN.
  IssuedCertificate Issue(const std::vector<std::string>& names) const;

  std::string cert_pem;
  std::string key_pem;
};

}  // namespace sealpost::testsupport
