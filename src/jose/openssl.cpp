#include "jose/openssl.h"

#include <openssl/err.h>

namespace sealpost::jose::openssl {

Error LastError(std::string_view what) {
  std::string reasons;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!reasons.empty()) reasons += "; ";
    reasons += buffer;
  }
  if (reasons.empty()) return Error(std::string(what));
  return Errorf("{}: {}", what, reasons);
}

const EVP_MD* SHA256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string BNToBytes(const BIGNUM* bn) {
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

BNPtr BytesToBN(std::string_view bytes) {
  return BNPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         nullptr));
}

Result<BNPtr> GetBNParam(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) {
    return Fail(LastError(fmt::format("key has no parameter {}", name)));
  }
  return BNPtr(bn);
}

}  // namespace sealpost::jose::openssl
