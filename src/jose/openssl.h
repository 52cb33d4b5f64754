#pragma once
// Small helpers shared by the units that talk to OpenSSL.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "error/error.h"

namespace sealpost::jose::openssl {

struct BNDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BNPtr = std::unique_ptr<BIGNUM, BNDeleter>;

struct PKeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxDeleter>;

// "<what>: <OpenSSL's queued errors>", emptying this thread's error queue.
Error LastError(std::string_view what);

// The SHA-256 implementation, fetched from the provider once per process.
const EVP_MD* SHA256();

// Minimal big-endian bytes of a non-negative number ("" for 0).
std::string BNToBytes(const BIGNUM* bn);
BNPtr BytesToBN(std::string_view bytes);

// A numeric parameter of a key ("n", "e", "d", "rsa-factor1", ...).
Result<BNPtr> GetBNParam(const EVP_PKEY* pkey, const char* name);

}  // namespace sealpost::jose::openssl
