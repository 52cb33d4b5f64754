#pragma once
// A public key as key servers hand it out: one JWK, immutable once made and
// shared freely between threads. Its verifiers (one per algorithm the key
// can check) are made once, with the key, so that asking for one on every
// request costs nothing.
//
//   key::PublicKeyPtr key = std::make_shared<const key::PublicKey>(jwk);
//   if (auto fits = key->Fits(jose::Algorithm::ES256); !fits) ...   // wrong kind, or the JWK's alg differs
//   auto verifier = key->Verifier(jose::Algorithm::ES256);          // Result<std::shared_ptr<const jose::Verifier>>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "jose/algorithm.h"
#include "jose/jwk.h"
#include "jose/rsa.h"

namespace sealpost::key {

class PublicKey {
 public:
  explicit PublicKey(jose::JWK jwk);
  // A key whose checks are made by a verifier of the caller's making (one on
  // a key object of its own, say) instead of one made from jwk; it serves
  // the verifier's own algorithm only.
  PublicKey(jose::JWK jwk, std::shared_ptr<const jose::Verifier> verifier);

  std::string ID() const { return jwk_.id; }
  const jose::JWK& JWK() const { return jwk_; }
  // Whether a token of this algorithm may be checked with the key: the key
  // is of the kind the algorithm needs, and the JWK names no other "alg".
  Status Fits(jose::Algorithm alg) const;
  // The verifier for alg, or why there is none: Fits's refusal, or the
  // key's own fault (an RSA key too short, a point off its curve). An RSA
  // key that OpenSSL cannot use gives a verifier that refuses everything.
  Result<std::shared_ptr<const jose::Verifier>> Verifier(jose::Algorithm alg) const;
  // The verifier of the JWK's own "alg", or of its kind's first algorithm
  // when it names none (RS256 for RSA keys).
  Result<std::shared_ptr<const jose::Verifier>> Verifier() const;

  Result<std::string> MarshalJSON() const { return jwk_.MarshalJSON(); }
  // Replaces the held JWK (and its verifiers); unchanged on error.
  Status UnmarshalJSON(std::string_view json);

 private:
  using VerifierResult = Result<std::shared_ptr<const jose::Verifier>>;
  void Make();

  jose::JWK jwk_;
  std::optional<jose::KeyKind> kind_;  // none for a type or curve not supported
  // Indexed by algorithm; an error where the key cannot serve it.
  std::vector<VerifierResult> verifiers_;
};

using PublicKeyPtr = std::shared_ptr<const PublicKey>;

}  // namespace sealpost::key
