#include "jwt/keyserver/jwks/keyset.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/testkey.h"

namespace sealpost::jwt::keyserver::jwks {
namespace {

using nlohmann::json;

json JWKOf(const jose::JWK& jwk) { return json::parse(*jwk.MarshalJSON()); }

json ECKey(std::string kid) {
  jose::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return JWKOf(*jose::PublicJWKOf(key.get(), std::move(kid)));
}

json RSAKey(std::string kid) {
  jose::JWK jwk = support::TestKey().JWK();
  jwk.id = std::move(kid);
  return JWKOf(jwk);
}

TEST(KeySet, KeepsOnlyKeysThatCanCheckSignatures) {
  json shortRSA = RSAKey("short");
  {
    jose::JWK jwk = support::TestKey().JWK();
    jwk.id = "short";
    jwk.modulus.resize(128);
    shortRSA = JWKOf(jwk);
  }
  json noUse = RSAKey("no-use");
  noUse.erase("use");
  json noAlg = ECKey("no-alg");
  noAlg.erase("alg");
  json noKid = RSAKey("");
  noKid.erase("kid");
  json firstOfTwo = ECKey("twice");
  const json set = {{"keys", json::array({
                                 RSAKey("rsa"), ECKey("ec"), noUse, noAlg, firstOfTwo, RSAKey("twice"),
                                 json::object({{"kty", "oct"}, {"kid", "hmac"}, {"k", "c2VjcmV0"}}),
                                 [] { json k = RSAKey("enc"); k["use"] = "enc"; return k; }(),
                                 [] { json k = ECKey("k256"); k["crv"] = "secp256k1"; return k; }(),
                                 [] { json k = ECKey("off"); k["x"] = "AAAA"; return k; }(),
                                 [] { json k = RSAKey("hs"); k["alg"] = "HS256"; return k; }(),
                                 [] { json k = RSAKey("no-type"); k.erase("kty"); return k; }(),
                                 shortRSA, noKid, "not an object", 5,
                             })},
                   {"other", "ignored"}};
  auto parsed = KeySet::Parse(set.dump());
  ASSERT_TRUE(parsed) << parsed.error().message();
  std::vector<std::string> kept;
  for (const auto& key : parsed->Keys()) kept.push_back(key->ID());
  EXPECT_EQ(kept, (std::vector<std::string>{"rsa", "ec", "no-use", "no-alg", "twice"}));
  EXPECT_EQ(parsed->Find("twice")->JWK().type, "EC");
  EXPECT_EQ(parsed->Find("EC"), nullptr);  // ids match exactly
  EXPECT_EQ(parsed->Find("hmac"), nullptr);

  for (std::string_view bad : {"", "[]", "{}", R"({"keys": {}})", R"({"keys": [)"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(KeySet::Parse(bad));
  }
  EXPECT_TRUE(KeySet::Parse(R"({"keys": []})"));
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::jwks
