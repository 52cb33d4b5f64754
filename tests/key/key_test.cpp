#include <gtest/gtest.h>

#include "jose/jwt.h"
#include "key/pem.h"
#include "key/privatekey.h"
#include "key/publickey.h"
#include "support/rsakeys.h"
#include "support/tempdir.h"

namespace sealpost::key {
namespace {

TEST(GeneratePrivateKey, FreshKeysWithModulusIds) {
  auto first = GeneratePrivateKey();
  auto second = GeneratePrivateKey();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->ID().size(), 344u);
  EXPECT_TRUE((*first)->ID().ends_with("=="));
  EXPECT_NE((*first)->ID(), (*second)->ID());

  const jose::JWK jwk = (*first)->JWK();
  EXPECT_EQ(jwk.id, (*first)->ID());
  EXPECT_EQ(jwk.type, "RSA");
  EXPECT_EQ(jwk.alg, "RS256");
  EXPECT_EQ(jwk.use, "sig");
  EXPECT_EQ(jwk.exponent, 65537);
  EXPECT_EQ(jose::EncodeModulus(jwk.modulus), (*first)->ID());
  const std::string json = *jwk.MarshalJSON();
  for (const char* private_member : {"\"d\"", "\"p\"", "\"q\"", "\"dp\""}) {
    EXPECT_EQ(json.find(private_member), std::string::npos) << private_member;
  }

  // The public half verifies what the private key signs, and only that.
  PublicKey public_key(jwk);
  auto verifier = public_key.Verifier();
  ASSERT_TRUE(verifier);
  auto signature = (*first)->Signer()->Sign("data");
  ASSERT_TRUE(signature);
  EXPECT_TRUE((*verifier)->Verify(*signature, "data"));
  EXPECT_FALSE(PublicKey((*second)->JWK()).Verifier().value()->Verify(*signature, "data"));
  EXPECT_EQ((*first)->Signer()->ID(), (*first)->ID());
}

TEST(PrivateKey, ComponentsRoundTripAndValidation) {
  auto generated = GeneratePrivateKey();
  ASSERT_TRUE(generated);
  auto parts = (*generated)->Components();
  ASSERT_TRUE(parts);
  auto rebuilt = NewPrivateKeyFromComponents("again", *parts);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  auto signature = (*rebuilt)->Signer()->Sign("x");
  ASSERT_TRUE(signature);
  EXPECT_EQ(*signature, *(*generated)->Signer()->Sign("x"));

  const struct {
    std::string name;
    void (*spoil)(RSAPrivateComponents&);
  } cases[] = {
      {"wrong private exponent", [](RSAPrivateComponents& p) { p.d.back() ^= 2; }},
      {"prime not prime", [](RSAPrivateComponents& p) { p.p.back() ^= 2; }},
      {"modulus not the product", [](RSAPrivateComponents& p) { p.n.back() ^= 2; }},
      {"exponent one", [](RSAPrivateComponents& p) { p.e = "\x01"; }},
      {"second prime one", [](RSAPrivateComponents& p) { p.q = "\x01"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RSAPrivateComponents spoilt = *parts;
    c.spoil(spoilt);
    EXPECT_FALSE(NewPrivateKeyFromComponents("bad", spoilt));
  }
}

TEST(PublicKey, UnmarshalReplacesKeyAndVerifier) {
  jose::JWK jwk;
  jwk.alg = "HS256";
  PublicKey key(jwk);
  EXPECT_FALSE(key.Verifier());
  auto generated = GeneratePrivateKey();
  ASSERT_TRUE(generated);
  ASSERT_TRUE(key.UnmarshalJSON(*(*generated)->JWK().MarshalJSON()));
  EXPECT_EQ(key.ID(), (*generated)->ID());
  ASSERT_TRUE(key.Verifier());
  EXPECT_TRUE((*key.Verifier())->Verify(*(*generated)->Signer()->Sign("m"), "m"));
  EXPECT_EQ(*key.MarshalJSON(), *(*generated)->JWK().MarshalJSON());
  EXPECT_FALSE(key.UnmarshalJSON("{\"e\":\"*\"}"));
  EXPECT_EQ(key.ID(), (*generated)->ID());
}

TEST(DecodeFirstPEMBlock, Forms) {
  const struct {
    std::string name, text;
    std::optional<std::string> type, bytes;
  } cases[] = {
      {"plain", "-----BEGIN X-----\nQUJD\n-----END X-----\n", "X", "ABC"},
      {"text around, second block ignored",
       "comment\n-----BEGIN A B-----\nQUJD\nREVG\n-----END A B-----\n-----BEGIN C-----\nQQ==\n-----END C-----\n",
       "A B", "ABCDEF"},
      {"headers skipped", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nQUJD\n-----END X-----", "X",
       "ABC"},
      {"crlf line ends", "-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n", "X", "ABC"},
      {"broken block skipped", "-----BEGIN X-----\n@@@@\n-----END X-----\n-----BEGIN Y-----\nQQ==\n-----END Y-----\n",
       "Y", "A"},
      {"end of another type", "-----BEGIN X-----\nQUJD\n-----END Y-----\n", std::nullopt, std::nullopt},
      {"no block", "just text", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = DecodeFirstPEMBlock(c.text);
    ASSERT_EQ(block.has_value(), c.type.has_value());
    if (block) {
      EXPECT_EQ(block->type, *c.type);
      EXPECT_EQ(block->bytes, *c.bytes);
    }
  }
}

// Every key enters through a public key's verifier or a private key's
// validation; both refuse a modulus under 2048 bits, whatever its source.
TEST(KeySize, ModuliUnder2048BitsAreRefused) {
  auto modulus = [](std::size_t bytes, unsigned char first) {
    std::string n(bytes, '\xff');
    n.front() = static_cast<char>(first);
    return n;
  };
  const struct {
    std::string name;
    std::string modulus;
    std::string want;  // empty: accepted
  } cases[] = {
      {"2048 bits", modulus(256, 0x80), ""},
      {"2048 bits after a zero byte", std::string(1, '\0') + modulus(256, 0x80), ""},
      {"2047 bits", modulus(256, 0x7f), "RSA key too small: 2047 bits, at least 2048 required"},
      {"1024 bits", modulus(128, 0xc0), "RSA key too small: 1024 bits, at least 2048 required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jose::JWK jwk;
    jwk.id = "k";
    jwk.modulus = c.modulus;
    jwk.exponent = 65537;
    auto verifier = PublicKey(jwk).Verifier();
    if (c.want.empty()) {
      EXPECT_TRUE(verifier) << verifier.error().message();
    } else {
      ASSERT_FALSE(verifier);
      EXPECT_EQ(verifier.error().message(), c.want);
    }
  }

  support::TempDir dir;
  auto files = support::MakeRSAKeyFiles(dir, "short", 1024);
  ASSERT_TRUE(files);
  auto block = DecodeFirstPEMBlock(support::ReadWholeFile(files->private_pem));
  ASSERT_TRUE(block);
  auto parsed = ParsePKCS1PrivateKey("short", block->bytes);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "RSA key too small: 1024 bits, at least 2048 required");
}

}  // namespace
}  // namespace sealpost::key
