#include "jwt/keyserver/preshared/preshared.h"

#include <gtest/gtest.h>

#include "jose/jwt.h"
#include "key/pem.h"
#include "key/privatekey.h"
#include "support/rsakeys.h"
#include "support/rsakeysuite.h"

namespace sealpost::jwt::keyserver::preshared {
namespace {

class PresharedReader : public support::RSAKeySuite {
 protected:
  static config::RegistrableComponentConfig Options(const std::string& yaml) {
    return {"preshared", YAML::Load(yaml)};
  }
};

TEST_F(PresharedReader, MatchesIssuerAndKeyIdWithoutCase) {
  auto reader = New(Options("{issuer: Svc-A, key_id: K1, public_key_path: '" + files_.public_pem + "'}"));
  ASSERT_TRUE(reader) << reader.error().message();
  auto key = (*reader)->GetPublicKey("svc-a", "k1");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->get(), (*(*reader)->GetPublicKey("SVC-A", "K1")).get());  // the same record every time
  const jose::JWK& jwk = (*key)->JWK();
  EXPECT_EQ(jwk.id, "K1");
  EXPECT_EQ(jwk.type, "RSA");
  EXPECT_EQ(jwk.alg, "RS256");
  EXPECT_EQ(jwk.use, "sig");
  EXPECT_EQ(jwk.exponent, 65537);
  EXPECT_EQ(jwk.modulus.size(), 256u);
  for (auto [issuer, kid] : {std::pair{"svc-b", "k1"}, {"svc-a", "k2"}, {"", ""}}) {
    auto refused = (*reader)->GetPublicKey(issuer, kid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "unknown public key");
    EXPECT_FALSE(refused.error().Is(ErrPublicKeyNotFound()));
  }
  EXPECT_EQ((*reader)->Stop(), stop::AlreadyDone());

  // Tokens signed with the matching preshared private key verify.
  auto block = key::DecodeFirstPEMBlock(support::ReadWholeFile(files_.private_pem));
  ASSERT_TRUE(block);
  auto signer_key = key::ParsePKCS1PrivateKey("K1", block->bytes);
  ASSERT_TRUE(signer_key) << signer_key.error().message();
  auto signature = (*signer_key)->Signer()->Sign("payload");
  ASSERT_TRUE(signature);
  EXPECT_TRUE((*key)->Verifier().value()->Verify(*signature, "payload"));
}

TEST_F(PresharedReader, CaseFoldingBeyondASCII) {
  auto reader = New(Options("{issuer: \"Dienst-\u00c4\", key_id: \"\u212a1\", public_key_path: '" + files_.public_pem + "'}"));
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE((*reader)->GetPublicKey("dienst-\u00e4", "k1"));  // Kelvin sign folds to k
  EXPECT_FALSE((*reader)->GetPublicKey("dienst-a", "k1"));
  EXPECT_FALSE((*reader)->GetPublicKey("dienst-\u00e4x", "k1"));
}

TEST_F(PresharedReader, EmptyOptionsMatchOnlyEmptyNames) {
  auto reader = New(Options("{public_key_path: '" + files_.public_pem + "'}"));
  ASSERT_TRUE(reader);
  EXPECT_TRUE((*reader)->GetPublicKey("", ""));
  EXPECT_FALSE((*reader)->GetPublicKey("x", ""));
}

TEST_F(PresharedReader, LoadFailures) {
  const std::string pkcs1_public = (dir_->path() / "pkcs1.pub").string();
  ASSERT_EQ(support::RunShell("openssl rsa -in '" + files_.private_pem + "' -RSAPublicKey_out -out '" +
                              pkcs1_public + "' 2>/dev/null"),
            0);
  const std::string ec_public = (dir_->path() / "ec.pub").string();
  ASSERT_EQ(support::RunShell("openssl ecparam -genkey -name prime256v1 2>/dev/null | openssl ec -pubout -out '" +
                              ec_public + "' 2>/dev/null"),
            0);
  const struct {
    std::string name, path, want;
  } cases[] = {
      {"missing file", (dir_->path() / "absent.pem").string(), "open ..."},
      {"empty path", "", "open : no such file or directory"},
      {"no PEM block", dir_->Write("garbage.pem", "not a key\n"), "bad public key data"},
      {"PKCS #1 public key", pkcs1_public, "unknown key type : RSA PUBLIC KEY"},
      {"private key", files_.private_pem, "unknown key type : RSA PRIVATE KEY"},
      {"elliptic-curve key", ec_public, "parsed public key doesn't appear to be an RSA public key"},
      {"body not SubjectPublicKeyInfo",
       dir_->Write("junk.pem", "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n"), "x509: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = New(Options("{public_key_path: '" + c.path + "'}"));
    ASSERT_FALSE(reader);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(reader.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << reader.error().message();
    } else {
      EXPECT_EQ(reader.error().message(), c.want);
    }
  }
  auto wrong_type = New(Options("{issuer: [a, b], public_key_path: '" + files_.public_pem + "'}"));
  EXPECT_FALSE(wrong_type);
}

TEST_F(PresharedReader, RegisteredAsPreshared) {
  Register();
  auto reader = NewReader(Options("{public_key_path: '" + files_.public_pem + "'}"));
  EXPECT_TRUE(reader);
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::preshared
