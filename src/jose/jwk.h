#pragma once
// One RSA public key in JSON Web Key form. The JSON form always has exactly
// the members "kid", "kty", "alg", "use", "e", "n", in that order; "e" and
// "n" are padded base64url on output and read with or without padding.
//
//   jose::JWK jwk;
//   if (auto status = jwk.UnmarshalJSON(text); !status) return Fail(status.error());
//   auto verifier = jose::NewVerifierRSA(jwk);

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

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
  std::string secret{};  // never written or read by the JSON form

  Result<std::string> MarshalJSON() const;
  // Fills the record from a JSON object; missing members read as empty and
  // unknown ones are ignored. On error the record is left unchanged.
  Status UnmarshalJSON(std::string_view json);

  bool operator==(const JWK&) const = default;
};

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
