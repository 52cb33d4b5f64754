// RS256 rates of this code on one core, each against a baseline measured in
// the same process: raw EVP_PKEY_sign / EVP_PKEY_verify on a prepared context
// over a ready digest (what "openssl speed rsa2048" measures). The bench/crypto
// script adds the openssl tool's own figures and prints the ratios.
//
// Output: one "name rate-per-second" line per measurement.
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "jose/jwt.h"
#include "key/privatekey.h"
#include "key/publickey.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls fn repeatedly for about `seconds` and returns calls per second.
template <typename Fn>
double Rate(double seconds, Fn&& fn) {
  for (int i = 0; i < 20; ++i) fn();  // warm-up: pools, caches
  long calls = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 10; ++i) fn();
    calls += 10;
    now = Clock::now();
  } while (now < until);
  return calls / std::chrono::duration<double>(now - start).count();
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "crypto_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sealpost;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

  auto generated = key::GeneratePrivateKey();
  Require(generated.has_value(), "key generation");
  const key::PrivateKeyPtr private_key(std::move(*generated));
  const key::PublicKey public_key(private_key->JWK());
  auto verifier = public_key.Verifier();
  Require(verifier.has_value(), "verifier");
  auto signer = private_key->Signer();

  // A token like the signer's.
  jose::Claims claims;
  claims.Add("iss", "service-a");
  claims.Add("aud", "https://service-b.internal:8443");
  claims.Add("iat", std::int64_t{1700000000});
  claims.Add("nbf", std::int64_t{1700000000});
  claims.Add("exp", std::int64_t{1700000300});
  claims.Add("jti", "q7Zk3mX1b9Vw0cT8pLr2nY6aH4sDf5gJ");
  auto token = jose::NewSignedJWT(claims, *signer);
  Require(token.has_value(), "signing a token");
  const std::string data = (*token)->Data();
  const std::string encoded = (*token)->Encode();
  const std::string signature = (*token)->signature;

  // Baseline contexts, prepared once as "openssl speed" does.
  EVP_PKEY* pkey = const_cast<EVP_PKEY*>(private_key->RSAKey());
  EVP_PKEY_CTX* sign_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  EVP_PKEY_CTX* verify_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Require(sign_ctx && verify_ctx && sha256 && EVP_PKEY_sign_init(sign_ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(sign_ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(sign_ctx, sha256) == 1 && EVP_PKEY_verify_init(verify_ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(verify_ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(verify_ctx, sha256) == 1,
          "baseline contexts");
  unsigned char digest[32];
  unsigned int digest_size = 0;
  Require(EVP_Digest(data.data(), data.size(), digest, &digest_size, sha256, nullptr) == 1, "digest");
  unsigned char raw_signature[512];

  // Each measurement runs in several short rounds, interleaved with the
  // others, and keeps its best round: other load on the machine then slows a
  // round of every measurement alike instead of skewing one of them.
  struct Measurement {
    const char* name;
    std::function<void()> call;
    double best = 0;
  };
  std::vector<Measurement> measurements;
  measurements.push_back({"raw_sign", [&] {
    std::size_t size = sizeof raw_signature;
    Require(EVP_PKEY_sign(sign_ctx, raw_signature, &size, digest, sizeof digest) == 1, "raw sign");
  }});
  measurements.push_back({"sign", [&] { Require(signer->Sign(data).has_value(), "sign"); }});
  measurements.push_back({"raw_verify", [&] {
    Require(EVP_PKEY_verify(verify_ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            digest, sizeof digest) == 1,
            "raw verify");
  }});
  measurements.push_back({"verify", [&] { Require((*verifier)->Verify(signature, data).has_value(), "verify"); }});
  // What the verifier proxy does per token, short of the nonce and key lookups.
  measurements.push_back({"parse_claims_verify", [&] {
    auto parsed = jose::ParseJWT(encoded);
    Require(parsed.has_value(), "parse");
    auto decoded = parsed->Claims();
    Require(decoded.has_value(), "claims");
    Require(decoded->StringClaim("iss").has_value() && decoded->StringClaim("aud").has_value() &&
                decoded->TimeClaim("exp").has_value() && decoded->TimeClaim("nbf").has_value() &&
                decoded->TimeClaim("iat").has_value() && decoded->StringClaim("jti").has_value(),
            "claim accessors");
    Require(parsed->KeyID().has_value(), "kid");
    auto key_verifier = public_key.Verifier();
    Require((*key_verifier)->Verify(parsed->signature, parsed->Data()).has_value(), "verify");
  }});
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& m : measurements) m.best = std::max(m.best, Rate(seconds / kRounds, m.call));
  }
  for (const auto& m : measurements) std::printf("%s %.1f\n", m.name, m.best);

  // Signing from several threads at once: through one Signer (its pool gives
  // each thread a key copy of its own) against threads that each have a
  // context on the one shared EVP_PKEY (where RSA blinding serialises them).
  for (int threads : {1, 4, 8}) {
    auto run = [&](auto make_call) {
      std::atomic<long> calls{0};
      std::atomic<bool> stop{false};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          auto call = make_call();
          long mine = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            call();
            ++mine;
          }
          calls += mine;
        });
      }
      const auto start = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
      stop = true;
      for (auto& worker : workers) worker.join();
      return calls.load() / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double pooled = run([&] { return [&] { Require(signer->Sign(data).has_value(), "sign"); }; });
    const double shared = run([&] {
      auto ctx = std::shared_ptr<EVP_PKEY_CTX>(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr), EVP_PKEY_CTX_free);
      Require(EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), sha256) == 1,
              "shared-key context");
      return [&, ctx] {
        unsigned char out[512];
        std::size_t size = sizeof out;
        Require(EVP_PKEY_sign(ctx.get(), out, &size, digest, sizeof digest) == 1, "shared-key sign");
      };
    });
    std::printf("sign_threads_%d %.1f\nshared_key_sign_threads_%d %.1f\n", threads, pooled, threads, shared);
  }
  EVP_MD_free(sha256);
  EVP_PKEY_CTX_free(sign_ctx);
  EVP_PKEY_CTX_free(verify_ctx);
  return 0;
}
