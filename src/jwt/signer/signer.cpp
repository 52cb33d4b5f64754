#include "jwt/signer/signer.h"

#include <openssl/rand.h>

#include <array>
#include <vector>

#include "jose/jwt.h"
#include "jose/rsa.h"
#include "jwt/privatekey/privatekey.h"
#include "log/logger.h"
#include "metrics/registry.h"

namespace sealpost::jwt::signer {
namespace {

constexpr std::string_view kNonceAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
constexpr int kCharsPerDraw = 10;  // ten 6-bit indices fit a 63-bit draw
constexpr std::uint64_t kDrawMask = (std::uint64_t{1} << 63) - 1;
constexpr std::int64_t kMinNonceLength = 8;
constexpr std::int64_t kMaxNonceLength = 1024;

// The verifier records a nonce before it checks the signature, so anyone who
// could predict nonces could use up a signer's future ones and have its
// requests refused: the draws come from the cryptographic random source.
std::vector<std::uint64_t> drawValues(std::size_t count) {
  std::vector<std::uint64_t> values(count);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(values.data()),
                 static_cast<int>(values.size() * sizeof(std::uint64_t))) != 1) {
    log::Panicf("sealpost: the cryptographic random source failed");
  }
  for (auto& value : values) value &= kDrawMask;
  return values;
}

// sealpost_signer_requests_total by outcome.
struct Outcomes {
  explicit Outcomes(metrics::Registry& registry)
      : signed_(outcome(registry, "signed")), noActiveKey(outcome(registry, "no_active_key")),
        error(outcome(registry, "error")) {}
  static metrics::Counter outcome(metrics::Registry& registry, std::string label) {
    return registry.NewCounter("sealpost_signer_requests_total", "Requests seen by the signer proxy, by outcome.",
                               {{"outcome", std::move(label)}});
  }
  metrics::Counter signed_;
  metrics::Counter noActiveKey;
  metrics::Counter error;
};

std::int64_t unixSeconds(std::chrono::system_clock::time_point instant) {
  return std::chrono::floor<std::chrono::seconds>(instant.time_since_epoch()).count();
}

}  // namespace

std::string generateNonce(std::int64_t n) {
  const std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
  // One draw serves ten characters; even an empty nonce takes one draw.
  auto values = drawValues(length == 0 ? 1 : (length + kCharsPerDraw - 1) / kCharsPerDraw);
  std::string nonce(length, '\0');
  std::size_t next = 0;
  std::uint64_t draw = values[next++];
  int left = kCharsPerDraw;
  for (std::size_t i = length; i-- > 0;) {
    if (left == 0) {
      draw = values[next++];
      left = kCharsPerDraw;
    }
    nonce[i] = kNonceAlphabet[draw & 0x3f];
    draw >>= 6;
    --left;
  }
  return nonce;
}

Status Sign(ostrel::Request& request, const key::PrivateKey& key,
            const config::SignerParams& params, const handler::Clock& clock) {
  return Sign(request, *key.Signer(), params, clock);
}

Status Sign(ostrel::Request& request, const jose::Signer& signer,
            const config::SignerParams& params, const handler::Clock& clock) {
  std::string audience = request.url.scheme + "://" + request.url.host;
  const std::int64_t issuedAt = unixSeconds(clock());
  const std::int64_t notBefore = unixSeconds(clock() - params.max_skew);
  const std::int64_t expires = unixSeconds(clock() + params.expiration_time);
  std::string nonce = generateNonce(params.nonce_length);

  jose::Claims claims;
  claims.Add("iss", params.issuer);
  claims.Add("aud", std::move(audience));
  claims.Add("iat", issuedAt);
  claims.Add("nbf", notBefore);
  claims.Add("exp", expires);
  claims.Add("jti", std::move(nonce));

  auto token = jose::NewSignedJWT(claims, signer);
  if (!token) return Fail(token.error());
  request.header.Add("Authorization", "Bearer " + (*token)->Encode());
  return {};
}

ostrel::ResponsePtr errorResponse(const ostrel::RequestPtr& request, const Error& error) {
  return ostrel::NewResponse(request, "text/plain", 502,
                             fmt::format("sealpost: unable to sign request: {}", error.message()));
}

Status CheckSignerConfig(const config::SignerConfig& cfg) {
  if (cfg.private_key.type.empty()) return Failf("no private key provider specified");
  // Too short a nonce repeats and its tokens are refused as replays; a huge
  // one costs every request its memory.
  if (cfg.params.nonce_length < kMinNonceLength || cfg.params.nonce_length > kMaxNonceLength) {
    return Failf("nonce_length must be between {} and {}", kMinNonceLength, kMaxNonceLength);
  }
  return {};
}

Result<handler::StoppableProxyHandlerPtr> NewJWTSignerHandler(const config::SignerConfig& cfg, handler::Clock clock,
                                                              std::shared_ptr<privatekey::PrivateKey> provider) {
  if (auto checked = CheckSignerConfig(cfg); !checked) return Fail(checked.error());
  // A provider handed in is stopped by its owner, not with this handler.
  const bool owned = !provider;
  if (owned) {
    auto created = privatekey::New(cfg.private_key, cfg.params);
    if (!created) return Fail(created.error());
    provider = std::move(*created);
  }

  std::optional<Outcomes> outcomes;  // only while the metrics are exposed
  if (metrics::Enabled()) outcomes.emplace(metrics::Default());

  auto handler = [provider, params = cfg.params, clock = std::move(clock), outcomes](
                     const ostrel::RequestPtr& request, ostrel::ProxyCtx&) -> ostrel::ReqResult {
    auto key = provider->GetPrivateKey();
    if (!key) {
      if (outcomes) outcomes->noActiveKey.Inc();
      return {request, errorResponse(request, key.error())};
    }
    if (auto signed_ = Sign(*request, **key, params, clock); !signed_) {
      if (outcomes) outcomes->error.Inc();
      return {request, errorResponse(request, signed_.error())};
    }
    if (outcomes) outcomes->signed_.Inc();
    return {request, nullptr};
  };
  auto made = std::make_unique<handler::StoppableProxyHandler>(
      std::move(handler), [provider, owned]() -> std::optional<stop::Done> {
        return owned ? provider->Stop() : stop::AlreadyDone();
      });
  made->Ready = [provider](const handler::StoppableProxyHandler::ReadyAnswer& answer) {
    if (auto key = provider->GetPrivateKey(); !key) return answer(Fail(key.error().Wrap("has no active key")));
    answer({});
  };
  return made;
}

}  // namespace sealpost::jwt::signer
