#pragma once
// The JWS signature algorithms this system signs and verifies (RFC 7518,
// RFC 8037), the kinds of key each needs, and sets of accepted algorithms.
//
//   auto accepted = jose::ParseAlgorithms({"RS256", "ES256"});   // Result<Algorithms>
//   auto alg = jose::FindAlgorithm(token.header["alg"]);        // std::optional<Algorithm>
//   if (!alg || !accepted->Contains(*alg)) ...refuse
//
// "none" and the HMAC algorithms are not among them: a verifier that holds a
// public key must never accept a token whose "signature" anyone can make.

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace sealpost::jose {

enum class Algorithm : std::uint8_t { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, EdDSA };
inline constexpr std::size_t kAlgorithmCount = 9;

// The kinds of public key; each algorithm takes exactly one.
enum class KeyKind : std::uint8_t { RSA, P256, P384, Ed25519 };

// The "alg" text: "RS256", ..., "EdDSA".
std::string_view AlgorithmName(Algorithm alg);
// The algorithm of an "alg" text, matched exactly; nullopt for any other
// text ("none", "HS256", "rs256").
std::optional<Algorithm> FindAlgorithm(std::string_view name);
// The key kind the algorithm signs with.
KeyKind KindOf(Algorithm alg);
// The digest the algorithm hashes with; null for EdDSA, which hashes inside.
const EVP_MD* DigestOf(Algorithm alg);
// The algorithm a signer uses for a key of this kind: RS256 for RSA (as
// ever), ES256 for P-256, ES384 for P-384, EdDSA for Ed25519.
Algorithm DefaultAlgorithm(KeyKind kind);
// "RSA", "P-256", "P-384", "Ed25519".
std::string_view KindName(KeyKind kind);

// The kind of an OpenSSL key; fails for a type or curve not listed (DSA,
// secp256k1, Ed448, ...).
Result<KeyKind> KindOfKey(const EVP_PKEY* key);

// A set of accepted algorithms.
class Algorithms {
 public:
  // RS256 alone, the set a verifier accepts unless told otherwise.
  static Algorithms Default();

  bool Contains(Algorithm alg) const { return bits_[static_cast<std::size_t>(alg)]; }
  void Add(Algorithm alg) { bits_.set(static_cast<std::size_t>(alg)); }
  bool Empty() const { return bits_.none(); }
  // The names in the order of the enumeration, joined by ", ".
  std::string Names() const;

  bool operator==(const Algorithms&) const = default;

 private:
  std::bitset<kAlgorithmCount> bits_;
};

// The set named by a configuration's list. Fails for an empty list, for
// "none" or an HMAC algorithm ("algorithm \"HS256\" is never accepted: ..."),
// and for any other name not supported.
Result<Algorithms> ParseAlgorithms(std::span<const std::string> names);

}  // namespace sealpost::jose
