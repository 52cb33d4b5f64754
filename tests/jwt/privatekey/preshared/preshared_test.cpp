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

TEST_F(PresharedPrivateKey, LoadFailures) {
  const std::string pkcs8 = (dir_->path() / "pkcs8.pem").string();
  ASSERT_EQ(support::RunShell("openssl pkcs8 -topk8 -nocrypt -in '" + files_.private_pem + "' -out '" + pkcs8 +
                              "' 2>/dev/null"),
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
      {"PKCS #8", pkcs8, "unknown key type : PRIVATE KEY"},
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
