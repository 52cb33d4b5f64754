#include "ostrel/certs/rand.h"

#include <array>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "support/testca.h"

namespace sealpost::ostrel::certs {
namespace {

using Block = std::array<std::uint8_t, 16>;

std::shared_ptr<EVP_PKEY> rsaKey() {
  static auto key = std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free);
  return key;
}

// AES-128 of one block under the generator's key, computed independently.
Block aesBlock(EVP_PKEY* key, const Block& counter) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  std::array<std::uint8_t, 32> digest{};
  SHA256(der, static_cast<std::size_t>(len), digest.data());
  OPENSSL_free(der);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, digest.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Block out{};
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, counter.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<std::uint8_t> readFull(CounterEncryptorRand& rand, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  rand.ReadFull(out);
  return out;
}

TEST(CounterEncryptorRand, IsAesOverLittleEndianCounterFromZero) {
  auto rand = NewCounterEncryptorRandFromKey(rsaKey().get(), std::nullopt);
  ASSERT_TRUE(rand) << rand.error().message();
  Block counter{};
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    counter[0] = static_cast<std::uint8_t>(block);
    Block want = aesBlock(rsaKey().get(), counter);
    Block got{};
    ASSERT_EQ(rand->Read(got), 16u);
    EXPECT_EQ(got, want);
  }
}

TEST(CounterEncryptorRand, CounterCarriesAndWraps) {
  auto rand = NewCounterEncryptorRandFromKey(rsaKey().get(), std::nullopt);
  ASSERT_TRUE(rand);
  struct Case {
    const char* name;
    Block start;
    Block next;
  };
  Block all_ones;
  all_ones.fill(0xFF);
  const Case cases[] = {
      {"carry over two bytes", {0xFF, 0xFF, 0x01}, {0x00, 0x00, 0x02}},
      {"no carry", {0x10, 0xFF}, {0x11, 0xFF}},
      {"wraps to zero", all_ones, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Use up the current block, so that the next read refills from the new counter.
    std::vector<std::uint8_t> rest(16);
    rand->Read(rest);
    rand->Seed(c.start);
    Block first{}, second{};
    ASSERT_EQ(rand->Read(first), 16u);
    ASSERT_EQ(rand->Read(second), 16u);
    EXPECT_EQ(first, aesBlock(rsaKey().get(), c.start));
    EXPECT_EQ(second, aesBlock(rsaKey().get(), c.next));
  }
}

TEST(CounterEncryptorRand, ReadsNeverCrossABlock) {
  auto a = NewCounterEncryptorRandFromKey(rsaKey().get(), std::vector<std::uint8_t>{1, 2, 3});
  auto b = NewCounterEncryptorRandFromKey(rsaKey().get(), std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(a && b);
  // 20 bytes at a block start give 16; the next 4 come from a fresh block.
  std::array<std::uint8_t, 20> twenty{};
  EXPECT_EQ(a->Read(twenty), 16u);
  EXPECT_EQ(a->Read(std::span(twenty).first(4)), 4u);
  std::array<std::uint8_t, 20> more{};
  EXPECT_EQ(a->Read(more), 12u);  // the rest of the second block

  // 16 + 16 read separately equal 32 read in a loop from the same start.
  auto c = NewCounterEncryptorRandFromKey(rsaKey().get(), std::vector<std::uint8_t>{1, 2, 3});
  auto stream = readFull(*b, 32);
  std::array<std::uint8_t, 16> x{}, y{};
  ASSERT_EQ(c->Read(x), 16u);
  ASSERT_EQ(c->Read(y), 16u);
  EXPECT_TRUE(std::equal(x.begin(), x.end(), stream.begin()));
  EXPECT_TRUE(std::equal(y.begin(), y.end(), stream.begin() + 16));
}

TEST(CounterEncryptorRand, SameKeyAndSeedSameStreamOtherSeedOtherStream) {
  const std::vector<std::uint8_t> seed{'s', 'e', 'e', 'd'};
  auto a = NewCounterEncryptorRandFromKey(rsaKey().get(), seed);
  auto b = NewCounterEncryptorRandFromKey(rsaKey().get(), seed);
  auto other = NewCounterEncryptorRandFromKey(rsaKey().get(), std::vector<std::uint8_t>{'x'});
  auto unseeded = NewCounterEncryptorRandFromKey(rsaKey().get(), std::nullopt);
  ASSERT_TRUE(a && b && other && unseeded);
  const auto stream = readFull(*a, 100);
  EXPECT_EQ(readFull(*b, 100), stream);
  EXPECT_NE(readFull(*other, 100), stream);
  EXPECT_NE(readFull(*unseeded, 100), stream);

  // The seeded counter starts at the first 16 bytes of SHA-256 of the seed.
  std::array<std::uint8_t, 32> digest{};
  SHA256(seed.data(), seed.size(), digest.data());
  Block counter{};
  std::copy_n(digest.begin(), 16, counter.begin());
  Block want = aesBlock(rsaKey().get(), counter);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), stream.begin()));
}

TEST(CounterEncryptorRand, OnlyRsaKeys) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto rand = NewCounterEncryptorRandFromKey(key.get(), std::nullopt);
  ASSERT_FALSE(rand);
  EXPECT_EQ(rand.error().message(), "only RSA keys supported");
}

TEST(CounterEncryptorRandDeathTest, SeedOfWrongSizeStops) {
  auto rand = NewCounterEncryptorRandFromKey(rsaKey().get(), std::nullopt);
  ASSERT_TRUE(rand);
  std::array<std::uint8_t, 15> short_counter{};
  EXPECT_DEATH(rand->Seed(short_counter), "SetCounter: wrong counter size");
}

}  // namespace
}  // namespace sealpost::ostrel::certs
