#pragma once
// Temporary folders and test certificates made with the openssl command.

#include <string>

namespace sealpost::support {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct CertificateFiles {
  std::string crt;  // PEM certificate, self-signed, for localhost and 127.0.0.1
  std::string key;  // PEM private key
};

// Makes a self-signed RSA certificate in dir; throws when openssl fails.
CertificateFiles MakeCertificate(const std::string& dir, const std::string& name = "server");

}  // namespace sealpost::support
