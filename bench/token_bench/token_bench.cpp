// What a token costs each proxy on top of its RSA operation, on one thread,
// each figure against the RSA operation measured in the same run.
//
// Signer: signer::Sign on a request with a signer that returns a ready
// signature (claims, nonce, JSON, base64, the header field: everything but
// the RSA work) against SignerRSA::Sign of a token's signing input (digest
// and RSA-2048 signature, the floor).
// Verifier: VerifyAsync on a request with a valid token, through the local
// nonce storage, against a reader that knows no key: everything the check
// does but the signature (bearer extraction, parsing, claims, audience and
// times, recording the nonce, the key lookup), plus the refusal's giving the
// nonce back, which lets the one token serve every call. Against
// VerifierRSA::Verify of the same token.
// Identity: what forward_claims and unauthenticated_paths add to an accepted
// request with three claims and three paths configured (the client's copies
// removed, the path missed, the claim fields added), against the same RSA
// verify; with neither option set the hook only tests two empty lists.
//
// Each measurement runs in short rounds interleaved with the others and
// keeps its best round, so that other load on a shared machine slows every
// measurement alike. Output: one "name value" line each (rates per second,
// then the times in microseconds and the shares).
//
//   token_bench [seconds] [only]   (only: run just the measurement of that name, for a profiler)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "jose/jwt.h"
#include "jose/rsa.h"
#include "jwt/handler/handler.h"
#include "jwt/keyserver/keyserver.h"
#include "jwt/noncestorage/local/local.h"
#include "jwt/signer/signer.h"
#include "jwt/verifier/claimfields.h"
#include "jwt/verifier/unauthenticatedpaths.h"
#include "jwt/verifier/verifier.h"
#include "key/privatekey.h"
#include "key/publickey.h"
#include "ostrel/http/message.h"
#include "url/url.h"

namespace {

using namespace sealpost;
using Steady = std::chrono::steady_clock;

template <typename Fn>
double Rate(double seconds, Fn&& fn) {
  for (int i = 0; i < 5; ++i) fn();
  long calls = 0;
  const auto start = Steady::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Steady::time_point now;
  do {
    for (int i = 0; i < 10; ++i) fn();
    calls += 10;
    now = Steady::now();
  } while (now < until);
  return calls / std::chrono::duration<double>(now - start).count();
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "token_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A signer whose signature is ready made: what is left is the token's own work.
class ReadySigner : public jose::Signer {
 public:
  explicit ReadySigner(std::string id) : id_(std::move(id)) {}
  std::string Alg() const override { return "RS256"; }
  std::string ID() const override { return id_; }
  Result<std::string> Sign(std::string_view) const override { return std::string(256, '\x5a'); }
  Status Verify(std::string_view, std::string_view) const override { return {}; }

 private:
  std::string id_;
};

class NoKeyReader : public jwt::keyserver::Reader {
 public:
  Result<key::PublicKeyPtr> GetPublicKey(std::string_view, std::string_view) override {
    return Fail(jwt::keyserver::ErrPublicKeyNotFound());
  }
  stop::Done Stop() override { return stop::AlreadyDone(); }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  constexpr int kRounds = 5;

  auto generated = key::GeneratePrivateKey();
  Require(generated.has_value(), "key generation");
  // A short key id, as preshared keys have (a generated key's id is its
  // whole modulus).
  const auto privateKey = std::make_shared<const key::PrivateKey>(
      "service-a-1", jose::PKeyPtr(EVP_PKEY_dup(const_cast<EVP_PKEY*>((*generated)->RSAKey()))));
  const auto publicKey = std::make_shared<const key::PublicKey>(privateKey->JWK());
  auto rsaVerifier = publicKey->Verifier();
  Require(rsaVerifier.has_value(), "verifier");
  const ReadySigner readySigner(privateKey->ID());

  config::SignerParams params;
  params.issuer = "service-a";
  const jwt::handler::Clock clock = jwt::handler::SystemClock();
  ostrel::Request outgoing;
  outgoing.url = *url::Url::Parse("https://service-b.internal:8443/orders");

  // A token like the signer's, for the verifier's side.
  Require(jwt::signer::Sign(outgoing, *privateKey, params, clock).has_value(), "signing a token");
  ostrel::Request incoming;
  incoming.url = outgoing.url;
  incoming.header = outgoing.header;
  outgoing.header.Clear();
  const std::string bearer = incoming.header.Get("Authorization");
  auto token = jose::ParseJWT(std::string_view(bearer).substr(7));
  Require(token.has_value(), "parsing the token");
  const std::string data(token->Data());
  const std::string signature = token->signature;

  NoKeyReader reader;
  auto local = jwt::noncestorage::local::New({});
  Require(local.has_value(), "local nonce storage");
  const jwt::verifier::Audience audience(*url::Url::Parse("https://service-b.internal:8443"));

  auto claimFields = jwt::verifier::ClaimFields::New(
      {{"iss", "X-Sealpost-Issuer"}, {"aud", "X-Sealpost-Audience"}, {"jti", "X-Sealpost-Nonce"}}, "Authorization");
  Require(claimFields.has_value(), "claim fields");
  auto open = jwt::verifier::UnauthenticatedPaths::New({"/healthz", "/metrics", "/static/*"});
  Require(open.has_value(), "unauthenticated paths");
  auto claims = token->Claims();
  Require(claims.has_value(), "the token's claims");
  // A request as a client sends it, the signer's field among a few others.
  ostrel::Request accepted = incoming;
  for (const char* name : {"Accept", "User-Agent", "X-Request-Id", "Content-Type"}) accepted.header.Add(name, "x");
  const ostrel::Header received = accepted.header;

  struct Measurement {
    const char* name;
    std::function<void()> call;
    double best = 0;
  };
  std::vector<Measurement> measurements;
  measurements.push_back({"rsa_sign", [&] { Require(privateKey->Signer()->Sign(data).has_value(), "sign"); }});
  measurements.push_back({"sign_request_without_rsa", [&] {
    Require(jwt::signer::Sign(outgoing, readySigner, params, clock).has_value(), "sign request");
    outgoing.header.Clear();
  }});
  measurements.push_back({"rsa_verify", [&] { Require((*rsaVerifier)->Verify(signature, data).has_value(), "verify"); }});
  measurements.push_back({"verify_request_without_rsa", [&] {
    std::string refusal;
    jwt::verifier::VerifyAsync(incoming, reader, **local, audience, std::chrono::minutes(5), std::chrono::minutes(10),
                               clock, [&refusal](Result<jose::Claims> claims) {
                                 if (!claims) refusal = claims.error().message();
                               });
    Require(refusal == jwt::keyserver::ErrPublicKeyNotFound().message(), "verify request up to the key");
  }});
  measurements.push_back({"identity_fields", [&] {
    accepted.header = received;
    claimFields->RemoveFrom(accepted.header);
    Require(!open->Matches(accepted), "a path that needs a token");
    claimFields->AddTo(accepted.header, *claims);
  }});
  measurements.push_back({"copy_header", [&] { accepted.header = received; }});
  if (argc > 2) {
    std::erase_if(measurements, [&](const Measurement& m) { return m.name != std::string_view(argv[2]); });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (auto& m : measurements) m.best = std::max(m.best, Rate(seconds / kRounds, m.call));
  }
  auto rate = [&](std::string_view name) {
    for (const auto& m : measurements) {
      if (name == m.name) return m.best;
    }
    return 0.0;
  };
  for (const auto& m : measurements) std::printf("%s %.1f\n", m.name, m.best);

  if (measurements.size() < 6) return 0;
  const double rsaSign = 1e6 / rate("rsa_sign"), rsaVerify = 1e6 / rate("rsa_verify");
  const double signRest = 1e6 / rate("sign_request_without_rsa");
  const double verifyRest = 1e6 / rate("verify_request_without_rsa");
  std::printf("us_rsa_sign %.3f\n", rsaSign);
  std::printf("us_sign_without_rsa %.3f\n", signRest);
  std::printf("sign_share %.4f\n", signRest / rsaSign);
  std::printf("us_rsa_verify %.3f\n", rsaVerify);
  std::printf("us_verify_without_rsa %.3f\n", verifyRest);
  std::printf("verify_share %.4f\n", verifyRest / rsaVerify);
  // The header's copy back to the client's fields is no part of the work.
  const double identity = 1e6 / rate("identity_fields") - 1e6 / rate("copy_header");
  std::printf("us_identity_fields %.3f\n", identity);
  std::printf("identity_share %.4f\n", identity / rsaVerify);
  return 0;
}
