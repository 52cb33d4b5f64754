#pragma once
// The primes of the minted host keys: a start drawn from the mint's
// deterministic byte stream, then the first probable prime at or after it,
// so the same stream always gives the same prime.
//
//   auto p = generatePrime(rand, 1024, bn_ctx);  // 1024 bits, top two bits set

#include "error/error.h"
#include "ostrel/certs/openssl.h"
#include "ostrel/certs/rand.h"

namespace sealpost::ostrel::certs {

// Miller-Rabin rounds with random bases that a minted prime passes. For odd
// 1024-bit numbers from a random start, six rounds let a composite through
// with probability below 2^-128 (the Damgard-Landrock-Pomerance bound gives
// 2^-133); FIPS 186-5 sets five for the primes of a 2048-bit key. A
// composite almost always fails the first round, so each further round
// costs one modular exponentiation per prime found, not per candidate.
inline constexpr int kPrimeTestRounds = 6;

// The public exponent of the minted keys; a prime p with p-1 divisible by it
// is passed over.
inline constexpr unsigned long kPublicExponent = 65537;

// A prime of exactly `bits` bits (a multiple of 8) with its top two bits set
// (so that the product of two has exactly twice the bits) and p-1 coprime to
// kPublicExponent: the first such probable prime at or after a start of
// bits/8 bytes from `rand` with those bits and the low bit set. A search
// that runs past the bit length starts again from fresh bytes.
Result<BignumPtr> generatePrime(CounterEncryptorRand& rand, int bits, BN_CTX* bn_ctx);

// Whether the odd number w > 3 passes `rounds` Miller-Rabin rounds, with
// bases drawn from OpenSSL's private generator. Those bases only decide how
// surely a composite is caught, never which prime a search finds.
Result<bool> isProbablePrime(const BIGNUM* w, int rounds, BN_CTX* bn_ctx);

}  // namespace sealpost::ostrel::certs
