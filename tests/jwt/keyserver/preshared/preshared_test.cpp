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
  EXPECT_EQ(jwk.alg, "");  // a PEM file names no algorithm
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
  const std::string ec_public = (dir_->path() / "k256.pub").string();
  ASSERT_EQ(support::RunShell("openssl ecparam -genkey -name secp256k1 2>/dev/null | openssl ec -pubout -out '" +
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
      {"key on a curve not supported", ec_public,
       "parsed public key is of no supported kind (RSA, P-256, P-384, Ed25519): unsupported EC curve \"secp256k1\""},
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

// Several keys: each served for its own issuer and key id, of any kind, so
// that a verifier trusts several callers and a key rolls with the old and
// the new listed together.
TEST_F(PresharedReader, SeveralKeys) {
  const std::string ec = (dir_->path() / "p256.pub").string();
  ASSERT_EQ(support::RunShell("openssl ecparam -genkey -name prime256v1 2>/dev/null | openssl ec -pubout -out '" +
                              ec + "' 2>/dev/null"),
            0);
  const std::string ed = (dir_->path() / "ed.pub").string();
  ASSERT_EQ(support::RunShell("openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout -out '" + ed +
                              "' 2>/dev/null"),
            0);
  auto reader = New(Options("{keys: [{issuer: svc-a, key_id: a-1, public_key_path: '" + files_.public_pem +
                            "'}, {issuer: svc-a, key_id: a-2, public_key_path: '" + ec +
                            "'}, {issuer: svc-b, key_id: b-1, public_key_path: '" + ed + "'}]}"));
  ASSERT_TRUE(reader) << reader.error().message();
  const struct {
    std::string issuer, kid, type;  // empty type: not found
  } cases[] = {
      {"svc-a", "a-1", "RSA"}, {"SVC-A", "A-2", "EC"}, {"svc-b", "b-1", "OKP"},
      {"svc-b", "a-1", ""},    {"svc-a", "b-1", ""},   {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer + "/" + c.kid);
    auto key = (*reader)->GetPublicKey(c.issuer, c.kid);
    if (c.type.empty()) {
      EXPECT_FALSE(key);
      continue;
    }
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ((*key)->JWK().type, c.type);
    EXPECT_TRUE((*key)->Verifier());
  }

  // The single form beside the list counts too.
  auto both = New(Options("{issuer: svc-c, key_id: c-1, public_key_path: '" + files_.public_pem +
                          "', keys: [{issuer: svc-a, key_id: a-2, public_key_path: '" + ec + "'}]}"));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_TRUE((*both)->GetPublicKey("svc-c", "c-1"));
  EXPECT_TRUE((*both)->GetPublicKey("svc-a", "a-2"));

  const struct {
    std::string name, yaml, want;
  } refused[] = {
      {"one key id twice, letter case aside",
       "{keys: [{issuer: a, key_id: k, public_key_path: '" + ec + "'}, {issuer: A, key_id: K, public_key_path: '" +
           files_.public_pem + "'}]}",
       "key id \"K\" of issuer \"A\" is listed twice"},
      {"an unreadable file names its key",
       "{keys: [{issuer: a, key_id: k, public_key_path: '" + ec + "'}, {issuer: a, key_id: k2, public_key_path: ''}]}",
       "key \"k2\" of issuer \"a\": open : no such file or directory"},
      {"keys not a list", "{keys: {issuer: a}}", "yaml: line 1: cannot decode !!map as list of mappings"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto made = New(Options(c.yaml));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.want);
  }
}

TEST_F(PresharedReader, RegisteredAsPreshared) {
  Register();
  auto reader = NewReader(Options("{public_key_path: '" + files_.public_pem + "'}"));
  EXPECT_TRUE(reader);
}

}  // namespace
}  // namespace sealpost::jwt::keyserver::preshared
