#include "ostrel/certs/prime.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

namespace sealpost::ostrel::certs {
namespace {

BignumPtr fromDecimal(const std::string& text) {
  BIGNUM* n = nullptr;
  EXPECT_GT(BN_dec2bn(&n, text.c_str()), 0) << text;
  return BignumPtr(n);
}

TEST(IsProbablePrime, TellsPrimesFromCompositesThatFoolWeakerTests) {
  BnCtxPtr ctx(BN_CTX_new());
  BignumPtr big_prime(BN_new());
  BignumPtr other_prime(BN_new());
  ASSERT_TRUE(BN_generate_prime_ex(big_prime.get(), 1024, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(BN_generate_prime_ex(other_prime.get(), 1024, 0, nullptr, nullptr, nullptr));
  BignumPtr product(BN_new());
  BignumPtr square(BN_new());
  ASSERT_TRUE(BN_mul(product.get(), big_prime.get(), other_prime.get(), ctx.get()));
  ASSERT_TRUE(BN_sqr(square.get(), big_prime.get(), ctx.get()));

  struct Case {
    std::string name;
    const BIGNUM* w;
    bool want;
  };
  const auto p5 = fromDecimal("5"), p7 = fromDecimal("7"), carmichael = fromDecimal("561"),
             carmichael2 = fromDecimal("41041"), spsp2 = fromDecimal("2047"),
             spsp2357 = fromDecimal("3215031751"), m61 = fromDecimal("2305843009213693951"),
             m89 = fromDecimal("618970019642690137449562111"), m61_minus_2 = fromDecimal("2305843009213693949");
  const Case cases[] = {
      {"smallest odd number tested", p5.get(), true},
      {"w - 1 with one factor of two", p7.get(), true},
      {"Carmichael number", carmichael.get(), false},
      {"Carmichael number, four factors", carmichael2.get(), false},
      {"strong pseudoprime to base 2", spsp2.get(), false},
      {"strong pseudoprime to bases 2, 3, 5 and 7", spsp2357.get(), false},
      {"Mersenne prime 2^61-1 (w - 1 = 2 * odd)", m61.get(), true},
      {"2^61-3, composite", m61_minus_2.get(), false},
      {"Mersenne prime 2^89-1", m89.get(), true},
      {"1024-bit prime", big_prime.get(), true},
      {"product of two 1024-bit primes", product.get(), false},
      {"square of a 1024-bit prime", square.get(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enough rounds that no composite here slips through by its bases' luck.
    auto got = isProbablePrime(c.w, 24, ctx.get());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The prime found is the first one at or after the start, whatever the sieve
// and the test skip on the way: the reference walks every odd number with
// OpenSSL's own primality test.
TEST(GeneratePrime, FindsTheFirstPrimeAfterTheStreamsStart) {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(key);
  BnCtxPtr ctx(BN_CTX_new());
  for (const std::string seed : {"a.example", "b.example", "c.example"}) {
    SCOPED_TRACE(seed);
    const std::span<const std::uint8_t> seed_bytes(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    auto rand = NewCounterEncryptorRandFromKey(key.get(), seed_bytes);
    auto reference_rand = NewCounterEncryptorRandFromKey(key.get(), seed_bytes);
    ASSERT_TRUE(rand && reference_rand);
    // Two primes in a row, as a key takes them: the second search starts
    // where the first left the stream.
    for (int i = 0; i < 2; ++i) {
      auto p = generatePrime(*rand, 1024, ctx.get());
      ASSERT_TRUE(p) << p.error().message();

      std::vector<std::uint8_t> bytes(128);
      reference_rand->ReadFull(bytes);
      bytes.front() |= 0xC0;
      bytes.back() |= 0x01;
      BignumPtr want(BN_bin2bn(bytes.data(), 128, nullptr));
      for (int step = 0; step < 100000; ++step) {
        if (BN_mod_word(want.get(), kPublicExponent) != 1 && BN_check_prime(want.get(), ctx.get(), nullptr) == 1) break;
        ASSERT_TRUE(BN_add_word(want.get(), 2));
      }
      EXPECT_EQ(BN_cmp(p->get(), want.get()), 0);
      EXPECT_EQ(BN_num_bits(p->get()), 1024);
      EXPECT_TRUE(BN_is_bit_set(p->get(), 1022));
    }
  }
}

}  // namespace
}  // namespace sealpost::ostrel::certs
