#include "jose/rsa.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "jose/jwt.h"
#include "jose/openssl.h"
#include "key/pem.h"
#include "key/privatekey.h"
#include "key/publickey.h"
#include "support/rsakeys.h"
#include "support/tempdir.h"

namespace sealpost::jose {
namespace {

void WriteFile(const std::string& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Keys made once by the openssl tool for the whole suite.
class RS256Interop : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir();
    auto files = support::MakeRSAKeyFiles(*dir_, "k");
    ASSERT_TRUE(files);
    files_ = *files;
    auto block = key::DecodeFirstPEMBlock(support::ReadWholeFile(files_.private_pem));
    ASSERT_TRUE(block);
    auto parsed = key::ParsePKCS1PrivateKey("kid-1", block->bytes);
    ASSERT_TRUE(parsed) << parsed.error().message();
    private_key_ = parsed->release();

    auto pub = key::DecodeFirstPEMBlock(support::ReadWholeFile(files_.public_pem));
    ASSERT_TRUE(pub);
    auto pkey = key::ParsePKIXPublicKey(pub->bytes);
    ASSERT_TRUE(pkey);
    JWK jwk;
    jwk.id = "kid-1";
    jwk.modulus = openssl::BNToBytes(openssl::GetBNParam(pkey->get(), "n")->get());
    jwk.exponent = static_cast<std::int64_t>(BN_get_word(openssl::GetBNParam(pkey->get(), "e")->get()));
    public_key_ = new key::PublicKey(jwk);
  }
  static void TearDownTestSuite() {
    delete public_key_;
    delete private_key_;
    delete dir_;
  }

  static std::unique_ptr<JWT> SignedToken() {
    Claims claims;
    claims.Add("iss", "svc");
    claims.Add("iat", std::int64_t{1700000000});
    auto token = NewSignedJWT(claims, *private_key_->Signer());
    EXPECT_TRUE(token);
    return std::move(*token);
  }

  static inline support::TempDir* dir_ = nullptr;
  static inline support::RSAKeyFiles files_;
  static inline key::PrivateKey* private_key_ = nullptr;
  static inline key::PublicKey* public_key_ = nullptr;
};

TEST_F(RS256Interop, OpensslVerifiesOurSignature) {
  auto token = SignedToken();
  const std::string data = (dir_->path() / "data").string();
  const std::string sig = (dir_->path() / "sig").string();
  WriteFile(data, token->Data());
  WriteFile(sig, token->signature);
  const std::string verify = "openssl dgst -sha256 -verify '" + files_.public_pem + "' -signature '" + sig + "' '" +
                             data + "' >/dev/null 2>&1";
  EXPECT_EQ(support::RunShell(verify), 0);

  std::string tampered = token->signature;
  tampered[10] ^= 1;
  WriteFile(sig, tampered);
  EXPECT_NE(support::RunShell(verify), 0);
}

TEST_F(RS256Interop, WeVerifyOpensslSignature) {
  auto token = SignedToken();
  const std::string data = (dir_->path() / "data2").string();
  const std::string sig = (dir_->path() / "sig2").string();
  WriteFile(data, token->Data());
  ASSERT_EQ(support::RunShell("openssl dgst -sha256 -sign '" + files_.private_pem + "' -out '" + sig + "' '" + data +
                              "' 2>/dev/null"),
            0);
  const std::string theirs = support::ReadWholeFile(sig);
  // PKCS #1 v1.5 signatures are deterministic: both sides must agree byte for byte.
  EXPECT_EQ(theirs, token->signature);

  auto verifier = public_key_->Verifier();
  ASSERT_TRUE(verifier);
  EXPECT_TRUE((*verifier)->Verify(theirs, token->Data()));
  EXPECT_FALSE((*verifier)->Verify(theirs, token->Data() + "x"));
  EXPECT_FALSE((*verifier)->Verify(theirs.substr(1), token->Data()));
  EXPECT_FALSE((*verifier)->Verify("", token->Data()));

  // A verifier from the parsed token's own fields, as the verifier proxy does.
  auto parsed = ParseJWT(token->Data() + "." + EncodeSegment(theirs));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*verifier)->Verify(parsed->signature, parsed->Data()));
  EXPECT_TRUE(private_key_->Signer()->Verify(parsed->signature, parsed->Data()));
}

// A signature that is not one of the data by this key is a verdict, with
// OpenSSL's reason; only a check that could not be made at all fails.
TEST_F(RS256Interop, CheckTellsAMismatchFromACheckThatCouldNotBeMade) {
  const std::string data = "signed data";
  const std::string signature = *private_key_->Signer()->Sign(data);
  std::string altered = signature;
  altered[100] ^= 1;
  auto other = key::GeneratePrivateKey();
  ASSERT_TRUE(other);
  const std::string foreign = *(*other)->Signer()->Sign(data);
  const JWK unusableJwk{.id = "k0", .exponent = 0, .modulus = std::string(256, '\xff')};
  auto unusable = NewVerifierRSA(unusableJwk);
  ASSERT_TRUE(unusable);
  const VerifierRSA blank("kb", PKeyPtr(EVP_PKEY_new()));
  const Verifier& genuine = **public_key_->Verifier();

  struct Case {
    std::string name;
    const Verifier& verifier;
    std::string signature, data;
    std::string failure;  // empty: the check is made
    std::string mismatch;  // empty: a match
  } cases[] = {
      {"genuine", genuine, signature, data, "", ""},
      {"the signer's own check", *private_key_->Signer(), signature, data, "", ""},
      {"altered signature", genuine, altered, data, "", "crypto/rsa: verification error: error:"},
      {"altered data", genuine, signature, data + ".", "", "crypto/rsa: verification error: error:"},
      {"signed by another key", genuine, foreign, data, "", "crypto/rsa: verification error: error:"},
      {"short signature", genuine, signature.substr(1), data, "", "crypto/rsa: verification error: error:"},
      {"empty signature", genuine, "", data, "", "crypto/rsa: verification error"},
      {"unusable key", **unusable, signature, data, "", "crypto/rsa: unusable public key"},
      {"a key object OpenSSL cannot use", blank, signature, data, "cannot make RSA context", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = c.verifier.Check(c.signature, c.data);
    auto verified = c.verifier.Verify(c.signature, c.data);
    if (!c.failure.empty()) {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().message(), testing::StartsWith(c.failure));
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), checked.error().message());
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->has_value(), c.mismatch.empty());
    EXPECT_EQ(verified.has_value(), c.mismatch.empty());
    if (!c.mismatch.empty()) {
      EXPECT_THAT(checked->error().message(), testing::StartsWith(c.mismatch));
      EXPECT_EQ(verified.error().message(), checked->error().message());
    }
  }
}

// An error some other call left on the thread's queue changes no verdict,
// and a refusal leaves the queue empty behind it.
TEST_F(RS256Interop, AnErrorLeftQueuedChangesNoVerdict) {
  const std::string signature = *private_key_->Signer()->Sign("x");
  const Verifier& verifier = **public_key_->Verifier();
  ERR_raise_data(ERR_LIB_USER, 1, "left behind");
  EXPECT_TRUE(verifier.Verify(signature, "x"));
  EXPECT_FALSE(verifier.Verify(signature, "y"));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(verifier.Verify(signature, "x"));
}

TEST_F(RS256Interop, ConcurrentSignAndVerify) {
  auto signer = private_key_->Signer();
  auto verifier = *public_key_->Verifier();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string data = "thread " + std::to_string(t) + " item " + std::to_string(i);
        auto signature = signer->Sign(data);
        if (!signature || !verifier->Verify(*signature, data) || verifier->Verify(*signature, data + "!")) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace sealpost::jose
