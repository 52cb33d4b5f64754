#pragma once
// Small OpenSSL helpers shared by the minting code: owning pointers for the
// library's objects and errors that carry the library's own reason.

#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "error/error.h"

namespace sealpost::ostrel::certs {

struct OpenSSLFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSSLFree>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLFree>;
using X509Ptr = std::unique_ptr<X509, OpenSSLFree>;

// Shared, read-only OpenSSL objects (both are reference counted and safe to
// use from many threads once built).
std::shared_ptr<EVP_PKEY> SharePKey(PKeyPtr key);
std::shared_ptr<X509> ShareX509(X509Ptr cert);

// "<context>: <the library's reason>", draining the thread's error queue.
Error OpenSSLError(std::string_view context);

// AES-128-ECB, fetched once for the process.
const EVP_CIPHER* AES128ECB();

}  // namespace sealpost::ostrel::certs
