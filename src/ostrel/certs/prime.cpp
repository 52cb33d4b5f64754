#include "ostrel/certs/prime.h"

#include <algorithm>
#include <vector>

namespace sealpost::ostrel::certs {

namespace {

// Odd primes below this bound sieve the candidates before the costly test.
// Each composite that survives costs a modular exponentiation, and a bound of
// 2^17 instead of 2^14 leaves about a fifth fewer of them for about 1.5 ms
// more of sieving per prime (12,250 residues against 1,900): the mean mint
// gains little, the slowest ones, whose search runs longest, the most.
constexpr unsigned kSieveBound = 1 << 17;
// Odd offsets from the start examined per sieve window.
constexpr unsigned kSieveWindow = 1 << 13;
// A 1024-bit prime lies within a few thousand of any start; this many windows
// without one means something is broken.
constexpr int kMaxWindows = 64;

const std::vector<unsigned>& smallPrimes() {
  static const std::vector<unsigned> primes = [] {
    std::vector<bool> composite(kSieveBound, false);
    std::vector<unsigned> found;
    for (unsigned i = 3; i < kSieveBound; i += 2) {
      if (composite[i]) continue;
      found.push_back(i);
      for (unsigned long j = static_cast<unsigned long>(i) * i; j < kSieveBound; j += 2 * i) {
        composite[j] = true;
      }
    }
    return found;
  }();
  return primes;
}

struct MontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};

// Ends the BN_CTX frame opened in its scope, on every path out.
class CtxFrame {
 public:
  explicit CtxFrame(BN_CTX* ctx) : ctx_(ctx) { BN_CTX_start(ctx_); }
  ~CtxFrame() { BN_CTX_end(ctx_); }
  CtxFrame(const CtxFrame&) = delete;
  CtxFrame& operator=(const CtxFrame&) = delete;

 private:
  BN_CTX* const ctx_;
};

}  // namespace

Result<bool> isProbablePrime(const BIGNUM* w, int rounds, BN_CTX* bn_ctx) {
  CtxFrame frame(bn_ctx);
  BIGNUM* w1 = BN_CTX_get(bn_ctx);
  BIGNUM* odd = BN_CTX_get(bn_ctx);
  BIGNUM* range = BN_CTX_get(bn_ctx);
  BIGNUM* base = BN_CTX_get(bn_ctx);
  BIGNUM* y = BN_CTX_get(bn_ctx);
  std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new());
  // w - 1 = 2^s * odd; bases are drawn from [2, w-2].
  if (y == nullptr || !mont || !BN_MONT_CTX_set(mont.get(), w, bn_ctx) ||
      !BN_sub(w1, w, BN_value_one()) || !BN_copy(range, w) || !BN_sub_word(range, 3)) {
    return Fail(OpenSSLError("Cannot set up prime test"));
  }
  int s = 0;
  while (!BN_is_bit_set(w1, s)) ++s;
  if (!BN_rshift(odd, w1, s)) return Fail(OpenSSLError("Cannot set up prime test"));

  for (int round = 0; round < rounds; ++round) {
    // The exponent derives from what may become a private prime, so the
    // exponentiation is the constant-time one (as fast here as the other).
    if (!BN_priv_rand_range(base, range) || !BN_add_word(base, 2) ||
        !BN_mod_exp_mont_consttime(y, base, odd, w, bn_ctx, mont.get())) {
      return Fail(OpenSSLError("Cannot test prime candidate"));
    }
    if (BN_is_one(y) || BN_cmp(y, w1) == 0) continue;
    bool passed = false;
    for (int i = 1; i < s && !passed; ++i) {
      if (!BN_mod_mul(y, y, y, w, bn_ctx)) return Fail(OpenSSLError("Cannot test prime candidate"));
      // 1 before w-1: a square root of 1 other than ±1, so w is composite.
      if (BN_is_one(y)) break;
      passed = BN_cmp(y, w1) == 0;
    }
    if (!passed) return false;
  }
  return true;
}

Result<BignumPtr> generatePrime(CounterEncryptorRand& rand, int bits, BN_CTX* bn_ctx) {
  const auto& primes = smallPrimes();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(bits) / 8);
  std::vector<bool> sieved(kSieveWindow);
  BignumPtr start(BN_new());
  BignumPtr candidate(BN_secure_new());
  if (!start || !candidate) return Fail(OpenSSLError("Cannot allocate prime"));

  for (;;) {
    rand.ReadFull(bytes);
    bytes.front() |= 0xC0;
    bytes.back() |= 0x01;
    if (!BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), start.get())) {
      return Fail(OpenSSLError("Cannot read prime candidate"));
    }
    for (int window = 0; window < kMaxWindows; ++window) {
      // sieved[k] marks start + 2k as divisible by a small prime.
      std::fill(sieved.begin(), sieved.end(), false);
      for (unsigned prime : primes) {
        const BN_ULONG rem = BN_mod_word(start.get(), prime);
        if (rem == static_cast<BN_ULONG>(-1)) return Fail(OpenSSLError("Cannot sieve prime"));
        // First k with start + 2k ≡ 0 (mod prime): 2k ≡ -rem.
        const unsigned need = static_cast<unsigned>((prime - rem) % prime);
        unsigned k = (need % 2 == 0) ? need / 2 : (need + prime) / 2;
        for (; k < kSieveWindow; k += prime) sieved[k] = true;
      }
      for (unsigned k = 0; k < kSieveWindow; ++k) {
        if (sieved[k]) continue;
        if (!BN_copy(candidate.get(), start.get()) ||
            !BN_add_word(candidate.get(), 2 * static_cast<BN_ULONG>(k))) {
          return Fail(OpenSSLError("Cannot step prime candidate"));
        }
        // Ran past the bit length: start over from fresh bytes.
        if (BN_num_bits(candidate.get()) != bits) break;
        // p-1 must be coprime to e (a prime), i.e. p mod e != 1.
        if (BN_mod_word(candidate.get(), kPublicExponent) == 1) continue;
        auto prime = isProbablePrime(candidate.get(), kPrimeTestRounds, bn_ctx);
        if (!prime) return Fail(prime.error());
        if (*prime) return candidate;
      }
      if (!BN_add_word(start.get(), 2 * static_cast<BN_ULONG>(kSieveWindow))) {
        return Fail(OpenSSLError("Cannot step prime candidate"));
      }
      if (BN_num_bits(start.get()) != bits) break;
    }
  }
}

}  // namespace sealpost::ostrel::certs
