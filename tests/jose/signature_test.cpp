#include "jose/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "jose/jwk.h"
#include "jose/jwt.h"
#include "jose/openssl.h"
#include "key/publickey.h"

namespace sealpost::jose {
namespace {

PKeyPtr Generate(KeyKind kind) {
  switch (kind) {
    case KeyKind::RSA: return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    case KeyKind::P256: return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    case KeyKind::P384: return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    case KeyKind::Ed25519: return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

// One key of each kind for the whole suite (RSA generation is slow).
const PKeyPtr& KeyOf(KeyKind kind) {
  static const PKeyPtr keys[] = {Generate(KeyKind::RSA), Generate(KeyKind::P256), Generate(KeyKind::P384),
                                 Generate(KeyKind::Ed25519)};
  return keys[static_cast<std::size_t>(kind)];
}

// Every algorithm signs and checks through the public half as a JWK would
// carry it, and refuses altered data, an altered signature and another key.
TEST(Signature, EveryAlgorithmRoundTripsThroughItsJWK) {
  for (std::size_t i = 0; i < kAlgorithmCount; ++i) {
    const auto alg = static_cast<Algorithm>(i);
    SCOPED_TRACE(std::string(AlgorithmName(alg)));
    const PKeyPtr& key = KeyOf(KindOf(alg));
    ASSERT_TRUE(key);
    const KeySigner signer(alg, "k", ShareKey(key.get()));
    auto signature = signer.Sign("header.claims");
    ASSERT_TRUE(signature) << signature.error().message();
    const std::size_t widths[] = {256, 256, 256, 256, 256, 256, 64, 96, 64};
    EXPECT_EQ(signature->size(), widths[i]);

    auto jwk = PublicJWKOf(key.get(), "k");
    ASSERT_TRUE(jwk) << jwk.error().message();
    auto text = jwk->MarshalJSON();
    ASSERT_TRUE(text);
    JWK read;
    ASSERT_TRUE(read.UnmarshalJSON(*text));
    EXPECT_EQ(read, *jwk);
    const key::PublicKey public_key(read);
    auto verifier = public_key.Verifier(alg);
    if (read.alg != AlgorithmName(alg)) {
      // The JWK names its kind's first algorithm; another one of the kind
      // is refused by name.
      EXPECT_FALSE(verifier);
      read.alg.clear();
      verifier = key::PublicKey(read).Verifier(alg);
    }
    ASSERT_TRUE(verifier) << verifier.error().message();
    EXPECT_EQ((*verifier)->Alg(), AlgorithmName(alg));
    EXPECT_TRUE((*verifier)->Verify(*signature, "header.claims"));
    EXPECT_FALSE((*verifier)->Verify(*signature, "header.claimz"));
    std::string altered = *signature;
    altered[altered.size() / 3] ^= 1;
    EXPECT_FALSE((*verifier)->Verify(altered, "header.claims"));
    const KeySigner stranger(alg, "k", Generate(KindOf(alg)));
    EXPECT_FALSE((*verifier)->Verify(*stranger.Sign("header.claims"), "header.claims"));
  }
}

// ECDSA signatures travel as r || s of fixed width; the DER form OpenSSL
// makes natively is refused, as is any other width.
TEST(Signature, ECDSAIsRAndSNeverDER) {
  const PKeyPtr& key = KeyOf(KeyKind::P256);
  const KeySigner signer(Algorithm::ES256, "k", ShareKey(key.get()));
  auto jose_form = signer.Sign("data");
  ASSERT_TRUE(jose_form);
  ASSERT_EQ(jose_form->size(), 64u);

  // The same signature in DER, as other libraries and the openssl tool make it.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, openssl::BytesToBN(jose_form->substr(0, 32)).release(),
                 openssl::BytesToBN(jose_form->substr(32)).release());
  unsigned char* der = nullptr;
  const int size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  const std::string der_form(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);

  const KeyVerifier verifier(Algorithm::ES256, "k", ShareKey(key.get()));
  EXPECT_TRUE(verifier.Verify(*jose_form, "data"));
  const struct {
    std::string name, signature;
  } refused[] = {
      {"DER", der_form},
      {"one byte short", jose_form->substr(1)},
      {"one byte long", *jose_form + '\0'},
      {"ES384 width", *jose_form + std::string(32, '\0')},
      {"empty", ""},
      {"zero r and s", std::string(64, '\0')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto checked = verifier.Check(c.signature, "data");
    ASSERT_TRUE(checked) << "a malformed signature is a verdict, not a failed check";
    EXPECT_FALSE(*checked);
  }
}

// A key of one kind makes no verifier for another kind's algorithm.
TEST(Signature, KeysServeTheirOwnKindOnly) {
  const struct {
    Algorithm alg;
    KeyKind key;
    std::string want;
  } cases[] = {
      {Algorithm::ES256, KeyKind::RSA, "key of type RSA cannot verify ES256 signatures"},
      {Algorithm::RS256, KeyKind::P256, "key of type P-256 cannot verify RS256 signatures"},
      {Algorithm::ES384, KeyKind::P256, "key of type P-256 cannot verify ES384 signatures"},
      {Algorithm::EdDSA, KeyKind::P384, "key of type P-384 cannot verify EdDSA signatures"},
      {Algorithm::PS256, KeyKind::Ed25519, "key of type Ed25519 cannot verify PS256 signatures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto verifier = NewVerifier(c.alg, "k", ShareKey(KeyOf(c.key).get()));
    ASSERT_FALSE(verifier);
    EXPECT_EQ(verifier.error().message(), c.want);
  }
  auto k256 = PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  ASSERT_TRUE(k256);
  EXPECT_EQ(NewSigner("k", std::move(k256)).error().message(), "unsupported EC curve \"secp256k1\"");
  for (KeyKind kind : {KeyKind::RSA, KeyKind::P256, KeyKind::P384, KeyKind::Ed25519}) {
    auto signer = NewSigner("k", ShareKey(KeyOf(kind).get()));
    ASSERT_TRUE(signer);
    EXPECT_EQ((*signer)->Alg(), AlgorithmName(DefaultAlgorithm(kind)));
  }
}

// JWKs of points off their curve, of the wrong width or of unknown curves
// make no key.
TEST(Signature, JWKsThatAreNoKey) {
  auto good = PublicJWKOf(KeyOf(KeyKind::P256).get(), "k");
  ASSERT_TRUE(good);
  ASSERT_TRUE(PublicKeyOf(*good));
  auto with = [&good](auto change) {
    JWK jwk = *good;
    change(jwk);
    return jwk;
  };
  const struct {
    std::string name;
    JWK jwk;
    std::string want;
  } cases[] = {
      {"point off the curve", with([](JWK& j) { j.y.back() ^= 1; }), "crypto/ecdsa: "},
      {"short coordinate", with([](JWK& j) { j.x.erase(0, 1); }), "crypto/ecdsa: P-256 coordinates must be 32 bytes each"},
      {"curve of another size", with([](JWK& j) { j.curve = "P-384"; }), "crypto/ecdsa: P-384 coordinates must be 48 bytes each"},
      {"unknown curve", with([](JWK& j) { j.curve = "P-521"; }), "unsupported EC curve \"P-521\""},
      {"OKP of another curve", with([](JWK& j) { j.type = "OKP"; j.curve = "Ed448"; }), "unsupported OKP curve \"Ed448\""},
      {"symmetric key", with([](JWK& j) { j.type = "oct"; }), "unsupported key type \"oct\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKeyOf(c.jwk);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace sealpost::jose
