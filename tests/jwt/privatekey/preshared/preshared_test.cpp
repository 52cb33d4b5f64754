#include "jwt/privatekey/preshared/preshared.h"

#include <gtest/gtest.h>

#include "support/rsakeys.h"
#include "support/rsakeysuite.h"

namespace sealpost::jwt::privatekey::preshared {
namespace {

class PresharedPrivateKey : public support::RSAKeySuite {
 protected:
  static void SetUpTestSuite() {
    RSAKeySuite::SetUpTestSuite();
    pem_ = support::ReadWholeFile(files_.private_pem);
  }

  static Result<PrivateKeyPtr> Make(const std::string& yaml) {
    return New({"preshared", YAML::Load(yaml)}, config::SignerParams());
  }

  static inline std::string pem_;
};

TEST_F(PresharedPrivateKey, LoadsFirstBlockAndSharesTheKey) {
  const std::string path = dir_->Write("commented.pem", "# a comment line\n" + pem_ + pem_);
  auto provider = Make("{key_id: key-1, private_key_path: '" + path + "'}");
  ASSERT_TRUE(provider) << provider.error().message();
  auto first = (*provider)->GetPrivateKey();
  auto second = (*provider)->GetPrivateKey();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->ID(), "key-1");
  EXPECT_EQ((*first)->Signer()->ID(), "key-1");
  EXPECT_EQ((*provider)->Stop(), stop::AlreadyDone());
  EXPECT_TRUE((*provider)->GetPrivateKey());  // stopping changes nothing
}

TEST_F(PresharedPrivateKey, KeyIdTakenAsWritten) {
  auto provider = Make("{private_key_path: '" + files_.private_pem + "'}");
  ASSERT_TRUE(provider);
  EXPECT_EQ((*(*provider)->GetPrivateKey())->ID(), "");
}

// Keys made by the openssl tool in every form the provider reads; the
// token's algorithm follows the key, and the signature checks with the
// public half.
TEST_F(PresharedPrivateKey, EachKindSignsWithItsAlgorithm) {
  const std::string pkcs8 = (dir_->path() / "pkcs8.pem").string();
  ASSERT_EQ(support::RunShell("openssl pkcs8 -topk8 -nocrypt -in '" + files_.private_pem + "' -out '" + pkcs8 +
                              "' 2>/dev/null"),
            0);
  const struct {
    std::string name, command, alg;
  } cases[] = {
      {"RSA in PKCS #8", "cp '" + pkcs8 + "' '@'", "RS256"},
      {"P-256 in SEC 1", "openssl ecparam -name prime256v1 -genkey -noout -out '@'", "ES256"},
      {"P-384 in SEC 1", "openssl ecparam -name secp384r1 -genkey -noout -out '@'", "ES384"},
      {"P-256 in PKCS #8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '@'", "ES256"},
      {"Ed25519 in PKCS #8", "openssl genpkey -algorithm ed25519 -out '@'", "EdDSA"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_->path() / ("kind" + std::to_string(n++) + ".pem")).string();
    std::string command = c.command;
    command.replace(command.find('@'), 1, path);
    ASSERT_EQ(support::RunShell(command + " 2>/dev/null"), 0);
    auto provider = Make("{key_id: k, private_key_path: '" + path + "'}");
    ASSERT_TRUE(provider) << provider.error().message();
    auto key = (*provider)->GetPrivateKey();
    ASSERT_TRUE(key);
    auto signer = (*key)->Signer();
    EXPECT_EQ(signer->Alg(), c.alg);
    auto signature = signer->Sign("data");
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_TRUE(signer->Verify(*signature, "data"));
    EXPECT_FALSE(signer->Verify(*signature, "datA"));
    EXPECT_EQ((*key)->JWK().alg, c.alg);
  }
}

TEST_F(PresharedPrivateKey, LoadFailures) {
  const std::string k256 = (dir_->path() / "k256.pem").string();
  ASSERT_EQ(support::RunShell("openssl ecparam -name secp256k1 -genkey -noout -out '" + k256 + "' 2>/dev/null"), 0);
  const std::string ed448 = (dir_->path() / "ed448.pem").string();
  ASSERT_EQ(support::RunShell("openssl genpkey -algorithm ed448 -out '" + ed448 + "' 2>/dev/null"), 0);
  // A SEC 1 key whose stored public point belongs to another key: the DER
  // of one key with the point of a second spliced in (the point is the
  // last 65 bytes of a P-256 SEC 1 key).
  const std::string mismatched = (dir_->path() / "mismatched.pem").string();
  ASSERT_EQ(support::RunShell(
                "cd '" + dir_->path().string() +
                "' && openssl ecparam -name prime256v1 -genkey -noout -outform DER -out a.der 2>/dev/null"
                " && openssl ecparam -name prime256v1 -genkey -noout -outform DER -out b.der 2>/dev/null"
                " && { head -c $(( $(stat -c %s a.der) - 65 )) a.der; tail -c 65 b.der; } > m.der"
                " && openssl base64 -in m.der -out m.b64"
                " && { echo '-----BEGIN EC PRIVATE KEY-----'; cat m.b64; echo '-----END EC PRIVATE KEY-----'; } > '" +
                mismatched + "'"),
            0);
  // Exponents other than 65537 are fine as long as the key is consistent.
  const std::string other = (dir_->path() / "other.pem").string();
  ASSERT_EQ(support::RunShell("openssl genrsa -traditional -3 -out '" + other + "' 2048 2>/dev/null"), 0);
  const struct {
    std::string name, path, want;
  } cases[] = {
      {"missing file", (dir_->path() / "absent.pem").string(), "open ..."},
      {"empty path", "", "open : no such file or directory"},
      {"empty file", dir_->Write("empty.pem", ""), "bad private key data"},
      {"no PEM block", dir_->Write("text.pem", "hello\n"), "bad private key data"},
      {"secp256k1 key", k256, "unsupported EC curve \"secp256k1\""},
      {"Ed448 key in PKCS #8", ed448, "unsupported key type \"ED448\""},
      {"EC key whose public point is another's", mismatched, "invalid P-256 private key..."},
      {"public key", files_.public_pem, "unknown key type : PUBLIC KEY"},
      {"body not PKCS #1",
       dir_->Write("junk.pem", "-----BEGIN RSA PRIVATE KEY-----\nQUJD\n-----END RSA PRIVATE KEY-----\n"), "x509: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = Make("{private_key_path: '" + c.path + "'}");
    ASSERT_FALSE(provider);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(provider.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << provider.error().message();
    } else {
      EXPECT_EQ(provider.error().message(), c.want);
    }
  }
  EXPECT_TRUE(Make("{private_key_path: '" + other + "'}"));  // e = 3 is a valid key
  EXPECT_FALSE(Make("{key_id: {a: 1}, private_key_path: '" + files_.private_pem + "'}"));
}

TEST_F(PresharedPrivateKey, RegisteredAsPreshared) {
  Register();
  auto provider = privatekey::New({"preshared", YAML::Load("{private_key_path: '" + files_.private_pem + "'}")},
                                  config::SignerParams());
  EXPECT_TRUE(provider);
}

}  // namespace
}  // namespace sealpost::jwt::privatekey::preshared
