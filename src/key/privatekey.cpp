#include "key/privatekey.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "jose/openssl.h"
#include "jose/rsa.h"

namespace sealpost::key {
namespace {

using jose::openssl::BNPtr;
using jose::openssl::LastError;

struct BNCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BNCtxPtr = std::unique_ptr<BN_CTX, BNCtxDeleter>;

BNPtr NewBN() { return BNPtr(BN_new()); }

// Checks what a consistent two-prime key needs: both factors prime, their
// product the modulus, and d inverting e modulo p-1 and q-1.
Status Validate(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx) {
  if (BN_is_zero(n) || BN_is_negative(n)) return Failf("crypto/rsa: missing public modulus");
  if (auto sized = jose::CheckRSAKeyBits(BN_num_bits(n)); !sized) return Fail(sized.error());
  if (BN_cmp(e, BN_value_one()) <= 0) return Failf("crypto/rsa: public exponent too small");
  if (BN_is_zero(d) || BN_cmp(d, n) >= 0) return Failf("crypto/rsa: invalid private exponent");
  for (const BIGNUM* prime : {p, q}) {
    if (BN_cmp(prime, BN_value_one()) <= 0) return Failf("crypto/rsa: invalid prime value");
    const int is_prime = BN_check_prime(prime, ctx, nullptr);
    if (is_prime < 0) return Fail(LastError("crypto/rsa: prime check failed"));
    if (is_prime == 0) return Failf("crypto/rsa: invalid prime value");
  }
  auto product = NewBN();
  if (!product || BN_mul(product.get(), p, q, ctx) != 1) return Fail(LastError("crypto/rsa: arithmetic failed"));
  if (BN_cmp(product.get(), n) != 0) return Failf("crypto/rsa: invalid modulus");
  auto de = NewBN();
  auto prime_less_one = NewBN();
  auto remainder = NewBN();
  if (!de || !prime_less_one || !remainder || BN_mul(de.get(), d, e, ctx) != 1) {
    return Fail(LastError("crypto/rsa: arithmetic failed"));
  }
  for (const BIGNUM* prime : {p, q}) {
    if (BN_sub(prime_less_one.get(), prime, BN_value_one()) != 1 ||
        BN_mod(remainder.get(), de.get(), prime_less_one.get(), ctx) != 1) {
      return Fail(LastError("crypto/rsa: arithmetic failed"));
    }
    if (!BN_is_one(remainder.get())) return Failf("crypto/rsa: invalid exponents");
  }
  return {};
}

Result<RSAPrivateComponents> ComponentsOf(const EVP_PKEY* pkey) {
  RSAPrivateComponents parts;
  const std::pair<const char*, std::string*> wanted[] = {
      {OSSL_PKEY_PARAM_RSA_N, &parts.n},       {OSSL_PKEY_PARAM_RSA_E, &parts.e},
      {OSSL_PKEY_PARAM_RSA_D, &parts.d},       {OSSL_PKEY_PARAM_RSA_FACTOR1, &parts.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &parts.q},
  };
  for (const auto& [name, field] : wanted) {
    auto value = jose::openssl::GetBNParam(pkey, name);
    if (!value) return Fail(value.error());
    *field = jose::openssl::BNToBytes(value->get());
  }
  return parts;
}

}  // namespace

namespace {

jose::Algorithm SigningAlgorithm(const EVP_PKEY* key) {
  auto kind = jose::KindOfKey(key);
  return jose::DefaultAlgorithm(kind ? *kind : jose::KeyKind::RSA);
}

// Decodes one DER private key of the given structure and type (nullptr: any).
Result<jose::PKeyPtr> DecodePrivateKey(std::string_view der, const char* structure, const char* type,
                                       std::string_view what) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (decoder == nullptr) return Fail(LastError(fmt::format("x509: cannot make {} decoder", what)));
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t size = der.size();
  const bool decoded = OSSL_DECODER_from_data(decoder, &data, &size) == 1 && size == 0;
  OSSL_DECODER_CTX_free(decoder);
  jose::PKeyPtr parsed(pkey);
  if (!decoded || !parsed) return Fail(LastError(fmt::format("x509: failed to parse private key ({})", what)));
  ERR_clear_error();  // what rejected decoders queued on the way
  return parsed;
}

// An RSA key is rebuilt from its numbers (validated, CRT values fresh); an
// EC or Ed25519 key must be of a supported curve and, for EC, its stored
// public point must be the one its private scalar gives.
Result<std::unique_ptr<PrivateKey>> FromParsed(std::string key_id, jose::PKeyPtr parsed) {
  auto kind = jose::KindOfKey(parsed.get());
  if (!kind) return Fail(kind.error());
  if (*kind == jose::KeyKind::RSA) {
    auto parts = ComponentsOf(parsed.get());
    if (!parts) return Fail(parts.error());
    return NewPrivateKeyFromComponents(std::move(key_id), *parts);
  }
  jose::openssl::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, parsed.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    return Fail(LastError(fmt::format("invalid {} private key", jose::KindName(*kind))));
  }
  return std::make_unique<PrivateKey>(std::move(key_id), std::move(parsed));
}

}  // namespace

PrivateKey::PrivateKey(std::string key_id, jose::PKeyPtr private_key)
    : key_id_(std::move(key_id)),
      pkey_(std::move(private_key)),
      signer_(std::make_shared<const jose::KeySigner>(SigningAlgorithm(pkey_.get()), key_id_,
                                                      jose::PKeyPtr(EVP_PKEY_dup(pkey_.get())))) {}

jose::JWK PrivateKey::JWK() const {
  auto jwk = jose::PublicJWKOf(pkey_.get(), key_id_);
  if (jwk) return std::move(*jwk);
  jose::JWK empty;
  empty.id = key_id_;
  return empty;
}

Result<RSAPrivateComponents> PrivateKey::Components() const { return ComponentsOf(pkey_.get()); }

Result<std::unique_ptr<PrivateKey>> NewPrivateKeyFromComponents(std::string key_id,
                                                               const RSAPrivateComponents& parts) {
  BNCtxPtr ctx(BN_CTX_new());
  auto n = jose::openssl::BytesToBN(parts.n);
  auto e = jose::openssl::BytesToBN(parts.e);
  auto d = jose::openssl::BytesToBN(parts.d);
  auto p = jose::openssl::BytesToBN(parts.p);
  auto q = jose::openssl::BytesToBN(parts.q);
  if (!ctx || !n || !e || !d || !p || !q) return Fail(LastError("crypto/rsa: out of memory"));
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  BN_set_flags(p.get(), BN_FLG_CONSTTIME);
  BN_set_flags(q.get(), BN_FLG_CONSTTIME);
  if (auto valid = Validate(n.get(), e.get(), d.get(), p.get(), q.get(), ctx.get()); !valid) {
    return Fail(valid.error());
  }

  // The CRT values are always computed here rather than taken from a file,
  // so that a key whose stored values disagree can never sign wrongly.
  auto dp = NewBN();
  auto dq = NewBN();
  auto qinv = NewBN();
  auto pm1 = NewBN();
  auto qm1 = NewBN();
  if (!dp || !dq || !qinv || !pm1 || !qm1 || BN_sub(pm1.get(), p.get(), BN_value_one()) != 1 ||
      BN_sub(qm1.get(), q.get(), BN_value_one()) != 1 || BN_mod(dp.get(), d.get(), pm1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), qm1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    return Fail(LastError("crypto/rsa: cannot precompute key values"));
  }

  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  const bool built = builder != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_D, d.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) &&
                     OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) &&
                     (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr;
  OSSL_PARAM_BLD_free(builder);
  if (!built) return Fail(LastError("crypto/rsa: cannot build key"));
  jose::openssl::PKeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  const bool made = pctx && EVP_PKEY_fromdata_init(pctx.get()) == 1 &&
                    EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  OSSL_PARAM_free(params);
  if (!made) return Fail(LastError("crypto/rsa: cannot build key"));
  return std::make_unique<PrivateKey>(std::move(key_id), jose::PKeyPtr(pkey));
}

Result<std::unique_ptr<PrivateKey>> ParsePKCS1PrivateKey(std::string key_id, std::string_view der) {
  auto parsed = DecodePrivateKey(der, "type-specific", "RSA", "PKCS #1 RSAPrivateKey");
  if (!parsed) return Fail(parsed.error());
  auto parts = ComponentsOf(parsed->get());
  if (!parts) return Fail(parts.error());
  return NewPrivateKeyFromComponents(std::move(key_id), *parts);
}

Result<std::unique_ptr<PrivateKey>> ParseECPrivateKey(std::string key_id, std::string_view der) {
  auto parsed = DecodePrivateKey(der, "type-specific", "EC", "SEC 1 ECPrivateKey");
  if (!parsed) return Fail(parsed.error());
  return FromParsed(std::move(key_id), std::move(*parsed));
}

Result<std::unique_ptr<PrivateKey>> ParsePKCS8PrivateKey(std::string key_id, std::string_view der) {
  auto parsed = DecodePrivateKey(der, "PrivateKeyInfo", nullptr, "PKCS #8 PrivateKeyInfo");
  if (!parsed) return Fail(parsed.error());
  return FromParsed(std::move(key_id), std::move(*parsed));
}

Result<std::unique_ptr<PrivateKey>> GeneratePrivateKey() {
  jose::openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_generate(ctx.get(), &pkey) != 1) {
    return Fail(LastError("crypto/rsa: key generation failed"));
  }
  jose::PKeyPtr key(pkey);
  auto n = jose::openssl::GetBNParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) return Fail(n.error());
  std::string id = jose::EncodeModulus(jose::openssl::BNToBytes(n->get()));
  return std::make_unique<PrivateKey>(std::move(id), std::move(key));
}

}  // namespace sealpost::key
