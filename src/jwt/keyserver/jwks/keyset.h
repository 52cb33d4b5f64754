#pragma once
// One JSON Web Key Set (RFC 7517 section 5) as an identity provider
// publishes it: the keys a token's "kid" is looked up in. Only keys that
// can check signatures are kept: RSA of at least 2048 bits, EC on P-256 or
// P-384, OKP Ed25519; a key with a "use" other than "sig", without a "kid",
// of another type or curve, or whose members do not make a key is left out
// (the others still serve). Of keys sharing a "kid", the first is kept.
//
//   auto set = jwks::KeySet::Parse(body);          // Result<KeySet>
//   if (auto key = set->Find(kid)) ...             // key::PublicKeyPtr, null when absent

#include <string_view>
#include <vector>

#include "error/error.h"
#include "key/publickey.h"

namespace sealpost::jwt::keyserver::jwks {

class KeySet {
 public:
  // Fails for text that is not a JSON object with a "keys" list.
  static Result<KeySet> Parse(std::string_view json);

  // The key with exactly this id, or null.
  key::PublicKeyPtr Find(std::string_view key_id) const;
  const std::vector<key::PublicKeyPtr>& Keys() const { return keys_; }

 private:
  std::vector<key::PublicKeyPtr> keys_;
};

}  // namespace sealpost::jwt::keyserver::jwks
