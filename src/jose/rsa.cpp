#include "jose/rsa.h"

#include <array>
#include <bit>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "jose/openssl.h"
#include "text/quote.h"

namespace sealpost::jose {
Status CheckRSAKeyBits(int bits) {
  if (bits < kMinRSAKeyBits) return Failf("RSA key too small: {} bits, at least {} required", bits, kMinRSAKeyBits);
  return {};
}

int ModulusBits(std::string_view modulus) {
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  if (modulus.empty()) return 0;
  return static_cast<int>(8 * (modulus.size() - 1)) +
         std::bit_width(static_cast<unsigned>(static_cast<unsigned char>(modulus.front())));
}

Result<PKeyPtr> NewRSAPublicKey(std::string_view modulus, std::int64_t exponent) {
  // An exponent below 2 makes the public operation trivially invertible
  // (e = 1 turns any padded digest into its own "signature"), and a zero
  // modulus is no key at all.
  if (exponent < 2) return Failf("crypto/rsa: public exponent too small");
  if (modulus.empty()) return Failf("crypto/rsa: missing public modulus");
  if (auto sized = CheckRSAKeyBits(ModulusBits(modulus)); !sized) return Fail(sized.error());
  auto n = openssl::BytesToBN(modulus);
  openssl::BNPtr e(BN_new());
  if (!n || !e || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1) {
    return Fail(openssl::LastError("crypto/rsa: bad public key"));
  }
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (builder == nullptr || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(builder)) == nullptr) {
    OSSL_PARAM_BLD_free(builder);
    return Fail(openssl::LastError("crypto/rsa: bad public key"));
  }
  OSSL_PARAM_BLD_free(builder);
  openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!ok) return Fail(openssl::LastError("crypto/rsa: bad public key"));
  return PKeyPtr(pkey);
}

Result<std::unique_ptr<VerifierRSA>> NewVerifierRSA(const JWK& jwk) {
  if (!jwk.alg.empty() && jwk.alg != "RS256") return Failf("unsupported key algorithm {}", text::Quote(jwk.alg));
  // A short key is a key the signer's peers could forge for; no key at all is
  // merely unusable.
  if (ModulusBits(jwk.modulus) > 0) {
    if (auto sized = CheckRSAKeyBits(ModulusBits(jwk.modulus)); !sized) return Fail(sized.error());
  }
  auto key = NewRSAPublicKey(jwk.modulus, jwk.exponent);
  // An unusable key still makes a verifier; it refuses every signature.
  return std::make_unique<VerifierRSA>(jwk.id, key ? std::move(*key) : PKeyPtr());
}

}  // namespace sealpost::jose
