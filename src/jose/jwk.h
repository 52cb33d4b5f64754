#pragma once
// One public key in JSON Web Key form: RSA, EC (P-256, P-384) or OKP
// (Ed25519). The JSON form of an RSA key always has exactly the members
// "kid", "kty", "alg", "use", "e", "n", in that order; that of an EC key
// "kid", "kty", "alg", "use", "crv", "x", "y", and of an OKP key the same
// without "y". Numbers are padded base64url on output and read with or
// without padding.
//
//   jose::JWK jwk;
//   if (auto status = jwk.UnmarshalJSON(text); !status) return Fail(status.error());
//   auto verifier = jose::NewVerifierRSA(jwk);

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.h"
#include "jose/signature.h"

namespace sealpost::jose {

// Every member has its default written out, so that a designated
// initializer may leave it out.
struct JWK {
  std::string id{};      // "kid"
  std::string type{};    // "kty", "RSA" for keys made here
  std::string alg{};     // "alg", "RS256" for keys made here
  std::string use{};     // "use", "sig" for keys made here
  std::int64_t exponent = 0;  // "e"
  // "n": the modulus as minimal big-endian bytes (no leading zero byte;
  // empty for 0).
  std::string modulus{};
  std::string curve{};   // "crv" of EC and OKP keys: "P-256", "P-384", "Ed25519"
  // "x" and "y": the EC point's coordinates (each exactly the curve's width)
  // or, as "x" alone, the OKP key's bytes.
  std::string x{};
  std::string y{};
  std::string secret{};  // never written or read by the JSON form

  Result<std::string> MarshalJSON() const;
  // Fills the record from a JSON object; missing members read as empty and
  // unknown ones are ignored. On error the record is left unchanged.
  Status UnmarshalJSON(std::string_view json);
  // The same from an object already parsed (one member of a key set).
  Status FromJSON(const nlohmann::json& object);

  bool operator==(const JWK&) const = default;
};

// The OpenSSL key of a JWK: an RSA key (NewRSAPublicKey's rules), an EC
// point on P-256 or P-384, or an Ed25519 key; fails for any other type or
// curve, and for coordinates not of the curve's width or not on it.
Result<PKeyPtr> PublicKeyOf(const JWK& jwk);
// The public half of a key as a JWK with this id, alg the key kind's
// DefaultAlgorithm and use "sig".
Result<JWK> PublicJWKOf(const EVP_PKEY* key, std::string key_id);

// The exponent as 8 big-endian bytes less their leading zeros, padded
// base64url: 65537 gives "AQAB", 0 gives "".
std::string EncodeExponent(std::int64_t exponent);
Result<std::int64_t> DecodeExponent(std::string_view text);
// Minimal big-endian bytes, padded base64url (also the form of generated key ids).
std::string EncodeModulus(std::string_view modulus);
Result<std::string> DecodeModulus(std::string_view text);

// Padded base64url encoding, and decoding with optional padding.
std::string EncodeBase64URL(std::string_view bytes);
Result<std::string> DecodeBase64URLPaddingOptional(std::string_view text);

}  // namespace sealpost::jose
