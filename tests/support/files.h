#pragma once
// Test certificates made with the openssl command.

#include <string>

namespace sealpost::support {

struct CertificateFiles {
  std::string crt;  // PEM certificate, self-signed, for localhost and 127.0.0.1
  std::string key;  // PEM private key
};

// Makes a self-signed RSA certificate in dir; throws when openssl fails.
CertificateFiles MakeCertificate(const std::string& dir, const std::string& name = "server");

}  // namespace sealpost::support
