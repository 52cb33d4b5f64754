#include "jwt/keyserver/jwks/keyset.h"

#include "jose/json.h"

namespace sealpost::jwt::keyserver::jwks {

Result<KeySet> KeySet::Parse(std::string_view json) {
  auto parsed = jose::ParseJSON(json);
  if (!parsed) return Fail(parsed.error().Wrap("key set is no JSON"));
  if (!parsed->is_object()) return Failf("key set is no JSON object");
  auto keys = parsed->find("keys");
  if (keys == parsed->end() || !keys->is_array()) return Failf("key set has no \"keys\" list");
  KeySet set;
  for (const auto& member : *keys) {
    jose::JWK jwk;
    if (!member.is_object() || !jwk.FromJSON(member)) continue;
    if (jwk.id.empty() || jwk.type.empty() || (!jwk.use.empty() && jwk.use != "sig") || set.Find(jwk.id)) continue;
    auto key = std::make_shared<const key::PublicKey>(std::move(jwk));
    // A key that cannot check its own algorithm (a short RSA key, a point
    // off its curve, an unknown type) is no key of this set.
    if (!key->Verifier()) continue;
    set.keys_.push_back(std::move(key));
  }
  return set;
}

key::PublicKeyPtr KeySet::Find(std::string_view key_id) const {
  for (const auto& key : keys_) {
    if (key->JWK().id == key_id) return key;
  }
  return nullptr;
}

}  // namespace sealpost::jwt::keyserver::jwks
