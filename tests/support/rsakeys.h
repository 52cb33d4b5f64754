#pragma once
// RSA key files made at run time by the openssl command-line tool, so that
// tests read keys produced by an implementation other than ours.
//
//   support::TempDir dir;
//   auto keys = support::MakeRSAKeyFiles(dir, "signer");
//   // keys->private_pem: "RSA PRIVATE KEY" (PKCS #1); keys->public_pem: "PUBLIC KEY"

#include <optional>
#include <string>

#include "support/tempdir.h"

namespace sealpost::support {

struct RSAKeyFiles {
  std::string private_pem;  // openssl genrsa -traditional
  std::string public_pem;   // openssl rsa -pubout
};

// Runs a shell command and returns its exit status (-1 when it could not run).
int RunShell(const std::string& command);

// Makes both files under dir, named <name>.key and <name>.pub; nullopt when
// openssl does not succeed.
std::optional<RSAKeyFiles> MakeRSAKeyFiles(const TempDir& dir, const std::string& name, int bits = 2048);

// The whole contents of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);

}  // namespace sealpost::support
