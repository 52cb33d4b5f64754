#include "support/files.h"

#include <stdexcept>

#include <fmt/format.h>

#include "support/client.h"

namespace sealpost::support {

CertificateFiles MakeCertificate(const std::string& dir, const std::string& name) {
  CertificateFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  const auto result = Run(fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '{}' -out '{}' 2>/dev/null",
      files.key, files.crt));
  if (result.exit_code != 0) throw std::runtime_error("openssl req failed");
  return files;
}

}  // namespace sealpost::support
