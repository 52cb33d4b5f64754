#include "jose/jwk.h"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "jose/json.h"
#include "jose/openssl.h"
#include "jose/rsa.h"
#include "text/quote.h"

namespace sealpost::jose {
namespace {

using json = nlohmann::json;

// Reads one text member; absent and null read as empty text.
Result<std::string> TextMember(const json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string()) {
    return Failf("json: cannot unmarshal {} into the JWK member {}", found->type_name(), name);
  }
  return found->get<std::string>();
}

}  // namespace

std::string EncodeExponent(std::int64_t exponent) {
  const auto value = static_cast<std::uint64_t>(exponent);
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<char>((value >> shift) & 0xff);
    if (bytes.empty() && byte == 0) continue;
    bytes.push_back(byte);
  }
  return EncodeBase64URL(bytes);
}

Result<std::int64_t> DecodeExponent(std::string_view text) {
  auto bytes = DecodeBase64URLPaddingOptional(text);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() < 8) bytes->insert(0, 8 - bytes->size(), '\0');
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | static_cast<std::uint8_t>((*bytes)[i]);
  return static_cast<std::int64_t>(value);
}

std::string EncodeModulus(std::string_view modulus) {
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  return EncodeBase64URL(modulus);
}

Result<std::string> DecodeModulus(std::string_view text) {
  auto bytes = DecodeBase64URLPaddingOptional(text);
  if (!bytes) return Fail(bytes.error());
  const std::size_t first = bytes->find_first_not_of('\0');
  bytes->erase(0, first == std::string::npos ? bytes->size() : first);
  return bytes;
}

Result<std::string> JWK::MarshalJSON() const {
  nlohmann::ordered_json object;
  object["kid"] = id;
  object["kty"] = type;
  object["alg"] = alg;
  object["use"] = use;
  if (type == "EC" || type == "OKP") {
    object["crv"] = curve;
    object["x"] = EncodeBase64URL(x);
    if (type == "EC") object["y"] = EncodeBase64URL(y);
  } else {
    object["e"] = EncodeExponent(exponent);
    object["n"] = EncodeModulus(modulus);
  }
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

Status JWK::UnmarshalJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return FromJSON(json::object());
  return FromJSON(*parsed);
}

Status JWK::FromJSON(const json& object) {
  if (!object.is_object()) return Failf("json: cannot unmarshal {} into a JWK", object.type_name());
  auto kid = TextMember(object, "kid");
  auto kty = TextMember(object, "kty");
  auto algorithm = TextMember(object, "alg");
  auto key_use = TextMember(object, "use");
  auto e = TextMember(object, "e");
  auto n = TextMember(object, "n");
  auto crv = TextMember(object, "crv");
  auto px = TextMember(object, "x");
  auto py = TextMember(object, "y");
  for (const auto* member : {&kid, &kty, &algorithm, &key_use, &e, &n, &crv, &px, &py}) {
    if (!*member) return Fail(member->error());
  }
  auto decoded_e = DecodeExponent(*e);
  if (!decoded_e) return Fail(decoded_e.error());
  auto decoded_n = DecodeModulus(*n);
  if (!decoded_n) return Fail(decoded_n.error());
  auto decoded_x = DecodeBase64URLPaddingOptional(*px);
  if (!decoded_x) return Fail(decoded_x.error());
  auto decoded_y = DecodeBase64URLPaddingOptional(*py);
  if (!decoded_y) return Fail(decoded_y.error());
  id = std::move(*kid);
  type = std::move(*kty);
  alg = std::move(*algorithm);
  use = std::move(*key_use);
  exponent = *decoded_e;
  modulus = std::move(*decoded_n);
  curve = std::move(*crv);
  x = std::move(*decoded_x);
  y = std::move(*decoded_y);
  return {};
}

namespace {

struct Curve {
  std::string_view jwk_name;   // "crv"
  const char* group;           // OpenSSL's group name
  std::size_t width;           // bytes of one coordinate
};
constexpr Curve kCurves[] = {{"P-256", "prime256v1", 32}, {"P-384", "secp384r1", 48}};

Result<PKeyPtr> ECPublicKey(const JWK& jwk) {
  const Curve* curve = nullptr;
  for (const auto& known : kCurves) {
    if (known.jwk_name == jwk.curve) curve = &known;
  }
  if (curve == nullptr) return Failf("unsupported EC curve {}", text::Quote(jwk.curve));
  if (jwk.x.size() != curve->width || jwk.y.size() != curve->width) {
    return Failf("crypto/ecdsa: {} coordinates must be {} bytes each", jwk.curve, curve->width);
  }
  std::string point = "\x04" + jwk.x + jwk.y;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve->group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  openssl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return Fail(openssl::LastError("crypto/ecdsa: bad public key"));
  }
  PKeyPtr key(pkey);
  // A point off the curve would let a forger learn about a key it pairs
  // with; OpenSSL's public check refuses it.
  openssl::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return Fail(openssl::LastError("crypto/ecdsa: point not on curve"));
  }
  return key;
}

}  // namespace

Result<PKeyPtr> PublicKeyOf(const JWK& jwk) {
  if (jwk.type == "RSA" || jwk.type.empty()) return NewRSAPublicKey(jwk.modulus, jwk.exponent);
  if (jwk.type == "EC") return ECPublicKey(jwk);
  if (jwk.type == "OKP") {
    if (jwk.curve != "Ed25519") return Failf("unsupported OKP curve {}", text::Quote(jwk.curve));
    if (jwk.x.size() != 32) return Failf("crypto/ed25519: public key must be 32 bytes");
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(jwk.x.data()), jwk.x.size());
    if (pkey == nullptr) return Fail(openssl::LastError("crypto/ed25519: bad public key"));
    return PKeyPtr(pkey);
  }
  return Failf("unsupported key type {}", text::Quote(jwk.type));
}

Result<JWK> PublicJWKOf(const EVP_PKEY* key, std::string key_id) {
  auto kind = KindOfKey(key);
  if (!kind) return Fail(kind.error());
  JWK jwk;
  jwk.id = std::move(key_id);
  jwk.alg = std::string(AlgorithmName(DefaultAlgorithm(*kind)));
  jwk.use = "sig";
  switch (*kind) {
    case KeyKind::RSA: {
      auto n = openssl::GetBNParam(key, OSSL_PKEY_PARAM_RSA_N);
      auto e = openssl::GetBNParam(key, OSSL_PKEY_PARAM_RSA_E);
      if (!n) return Fail(n.error());
      if (!e) return Fail(e.error());
      if (BN_num_bytes(e->get()) > 8) return Failf("crypto/rsa: public exponent too large");
      jwk.type = "RSA";
      jwk.modulus = openssl::BNToBytes(n->get());
      jwk.exponent = static_cast<std::int64_t>(BN_get_word(e->get()));
      return jwk;
    }
    case KeyKind::P256:
    case KeyKind::P384: {
      const Curve& curve = kCurves[*kind == KeyKind::P256 ? 0 : 1];
      unsigned char point[1 + 2 * 48];
      std::size_t size = 0;
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &size) != 1 ||
          size != 1 + 2 * curve.width || point[0] != 4) {
        return Fail(openssl::LastError("crypto/ecdsa: cannot read public point"));
      }
      jwk.type = "EC";
      jwk.curve = std::string(curve.jwk_name);
      jwk.x.assign(reinterpret_cast<const char*>(point + 1), curve.width);
      jwk.y.assign(reinterpret_cast<const char*>(point + 1 + curve.width), curve.width);
      return jwk;
    }
    case KeyKind::Ed25519: {
      unsigned char raw[32];
      std::size_t size = sizeof raw;
      if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
        return Fail(openssl::LastError("crypto/ed25519: cannot read public key"));
      }
      jwk.type = "OKP";
      jwk.curve = "Ed25519";
      jwk.x.assign(reinterpret_cast<const char*>(raw), size);
      return jwk;
    }
  }
  return Failf("unsupported key");
}

}  // namespace sealpost::jose
