#include "jose/jwk.h"

#include <gtest/gtest.h>

#include "jose/rsa.h"

namespace sealpost::jose {
namespace {

TEST(JWK, ExponentText) {
  const struct {
    std::int64_t exponent;
    std::string text;
  } cases[] = {{65537, "AQAB"}, {3, "Aw=="}, {0, ""}, {-1, "__________8="}, {256, "AQA="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exponent);
    EXPECT_EQ(EncodeExponent(c.exponent), c.text);
    EXPECT_EQ(*DecodeExponent(c.text), c.exponent);
  }
  EXPECT_EQ(*DecodeExponent("Aw"), 3);
  EXPECT_FALSE(DecodeExponent("AQABA"));  // 5 characters
  // Nine bytes: only the first eight count.
  EXPECT_EQ(*DecodeExponent(EncodeBase64URL(std::string("\x00\x00\x00\x00\x00\x01\x00\x01\x07", 9))), 65537);
}

TEST(JWK, JSONFormInFixedOrder) {
  JWK jwk;
  jwk.id = "k1";
  jwk.type = "RSA";
  jwk.alg = "RS256";
  jwk.use = "sig";
  jwk.exponent = 65537;
  jwk.modulus = std::string(256, '\xc5');
  jwk.secret = "never written";
  auto json = jwk.MarshalJSON();
  ASSERT_TRUE(json);
  const std::string n = EncodeBase64URL(jwk.modulus);
  EXPECT_EQ(n.size(), 344u);
  EXPECT_TRUE(n.ends_with("=="));
  EXPECT_EQ(*json, R"({"kid":"k1","kty":"RSA","alg":"RS256","use":"sig","e":"AQAB","n":")" + n + R"("})");

  JWK empty;
  EXPECT_EQ(*empty.MarshalJSON(), R"({"kid":"","kty":"","alg":"","use":"","e":"","n":""})");

  JWK back;
  ASSERT_TRUE(back.UnmarshalJSON(*json));
  jwk.secret.clear();
  EXPECT_EQ(back, jwk);
}

TEST(JWK, UnmarshalRules) {
  JWK jwk;
  ASSERT_TRUE(jwk.UnmarshalJSON(R"({"kid":"a","extra":[1,2],"n":"AAEC"})"));
  EXPECT_EQ(jwk.id, "a");
  EXPECT_EQ(jwk.exponent, 0);
  EXPECT_EQ(jwk.modulus, "\x01\x02");  // leading zero byte dropped
  ASSERT_TRUE(jwk.UnmarshalJSON("{}"));
  EXPECT_EQ(jwk.exponent, 0);
  EXPECT_EQ(jwk.modulus, "");

  JWK kept;
  kept.id = "before";
  for (std::string_view bad : {R"({"kid":"x","e":"AQABA"})", R"({"kid":"x","n":"*"})", R"({"kid":5})", "[]", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kept.UnmarshalJSON(bad));
    EXPECT_EQ(kept.id, "before");
  }
}

TEST(NewVerifierRSA, AlgorithmCheck) {
  JWK jwk;
  jwk.alg = "HS256";
  auto refused = NewVerifierRSA(jwk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), R"(unsupported key algorithm "HS256")");

  // Empty alg is RS256; a key of exponent and modulus 0 still makes a
  // verifier, which refuses everything.
  jwk.alg = "";
  jwk.id = "zero";
  auto verifier = NewVerifierRSA(jwk);
  ASSERT_TRUE(verifier);
  EXPECT_EQ((*verifier)->Alg(), "RS256");
  EXPECT_EQ((*verifier)->ID(), "zero");
  EXPECT_FALSE((*verifier)->Verify("", ""));
  EXPECT_FALSE((*verifier)->Verify(std::string(256, 'x'), "data"));
}

}  // namespace
}  // namespace sealpost::jose
