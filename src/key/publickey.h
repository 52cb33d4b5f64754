#pragma once
// A public key as key servers hand it out: one JWK, immutable once made and
// shared freely between threads. Its RS256 verifier is made once, with the
// key, so that asking for it on every request costs nothing.
//
//   key::PublicKeyPtr key = std::make_shared<const key::PublicKey>(jwk);
//   auto verifier = key->Verifier();   // Result<std::shared_ptr<const jose::Verifier>>

#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"
#include "jose/jwk.h"
#include "jose/rsa.h"

namespace sealpost::key {

class PublicKey {
 public:
  explicit PublicKey(jose::JWK jwk);
  // A key whose checks are made by a verifier of the caller's making (one on
  // a key object of its own, say) instead of one made from jwk.
  PublicKey(jose::JWK jwk, std::shared_ptr<const jose::Verifier> verifier);

  std::string ID() const { return jwk_.id; }
  const jose::JWK& JWK() const { return jwk_; }
  // The verifier of jose::NewVerifierRSA for the key, or its error.
  Result<std::shared_ptr<const jose::Verifier>> Verifier() const { return verifier_; }

  Result<std::string> MarshalJSON() const { return jwk_.MarshalJSON(); }
  // Replaces the held JWK (and its verifier); unchanged on error.
  Status UnmarshalJSON(std::string_view json);

 private:
  jose::JWK jwk_;
  Result<std::shared_ptr<const jose::Verifier>> verifier_;
};

using PublicKeyPtr = std::shared_ptr<const PublicKey>;

}  // namespace sealpost::key
