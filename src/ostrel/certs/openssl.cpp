#include "ostrel/certs/openssl.h"

#include <string>

#include <openssl/err.h>

namespace sealpost::ostrel::certs {

std::shared_ptr<EVP_PKEY> SharePKey(PKeyPtr key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), OpenSSLFree{});
}

std::shared_ptr<X509> ShareX509(X509Ptr cert) {
  return std::shared_ptr<X509>(cert.release(), OpenSSLFree{});
}

Error OpenSSLError(std::string_view context) {
  std::string reason;
  // The earliest error is the root cause; later ones only add where it surfaced.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    reason = buffer;
  } else {
    reason = "unknown error";
  }
  ERR_clear_error();
  return Errorf("{}: {}", context, reason);
}

const EVP_CIPHER* AES128ECB() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

}  // namespace sealpost::ostrel::certs
