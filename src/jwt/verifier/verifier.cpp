#include "jwt/verifier/verifier.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "jwt/claims/claims.h"
#include "jwt/router/router.h"
#include "log/logger.h"
#include "stop/group.h"

namespace sealpost::jwt::verifier {
namespace {

using std::chrono::nanoseconds;

// Found means present with the right kind; absent and wrong kind fail alike.
template <typename T>
const T* found(const Result<std::optional<T>>& claim) {
  return claim && claim->has_value() ? &**claim : nullptr;
}

nanoseconds negate(nanoseconds d) {
  return d == nanoseconds::min() ? nanoseconds::max() : -d;
}

// Unicode simple case folding restricted to what host names and schemes can
// hold after URL parsing: ASCII letters; other bytes compare exactly.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

ostrel::ResponsePtr forbidden(const ostrel::RequestPtr& request, std::string body) {
  return ostrel::NewResponse(request, "text/plain", 403, std::move(body));
}

}  // namespace

const Error& ErrMultipleAuthorization() {
  static const Error error("Multiple Authorization headers");
  return error;
}

Result<std::string> ExtractBearerToken(const ostrel::Request& request) {
  int fields = 0;
  request.header.ForEachValue("Authorization", [&fields](std::string_view) { ++fields; });
  if (fields > 1) return Fail(ErrMultipleAuthorization());
  std::string value = request.header.Get("Authorization");
  if (value.empty()) return Failf("missing Authorization header");
  if (value.size() <= 6 ||
      !equalFold(std::string_view(value).substr(0, 6), "BEARER")) {
    return Failf("should be a bearer token");
  }
  // The seventh character (normally a space) is skipped unexamined.
  std::string token = value.substr(7);
  if (token.empty()) return Failf("bearer token is empty");
  return token;
}

bool verifyAudience(std::string_view audience, const url::Url& expected) {
  auto parsed = url::Url::Parse(audience);
  if (!parsed) return false;
  return equalFold(parsed->scheme + "://" + parsed->host, expected.scheme + "://" + expected.host);
}

Result<jose::Claims> Verify(const ostrel::Request& request, keyserver::Reader& reader,
                            noncestorage::NonceStorage& storage, const url::Url& audience,
                            nanoseconds maxSkew, nanoseconds maxTTL, const Clock& clock) {
  auto raw = ExtractBearerToken(request);
  if (!raw) return raw.error().Is(ErrMultipleAuthorization()) ? Fail(raw.error()) : Failf("No JWT found");
  auto token = jose::ParseJWT(*raw);
  if (!token) return Failf("Could not parse JWT");
  auto claims = token->Claims();
  if (!claims) return Failf("Could not parse JWT claims");
  const jose::Time now = jose::Time::FromTimePoint(clock());

  auto kid = token->KeyID();
  if (!kid) return Failf("Missing 'kid' claim");

  auto iss = claims->StringClaim("iss");
  if (!found(iss)) return Failf("Missing or invalid 'iss' claim");

  auto aud = claims->StringClaim("aud");
  if (!found(aud) || !verifyAudience(**aud, audience)) return Failf("Missing or invalid 'aud' claim");

  // Times compare to the nanosecond: an exp equal to now still passes.
  auto exp = claims->TimeClaim("exp");
  if (!found(exp) || **exp < now) return Failf("Missing or invalid 'exp' claim");

  // No skew for nbf; iat may lie up to maxSkew in the future.
  auto nbf = claims->TimeClaim("nbf");
  if (!found(nbf) || **nbf > now) return Failf("Missing or invalid 'nbf' claim");

  auto iat = claims->TimeClaim("iat");
  if (!found(iat) || (*iat)->Add(negate(maxSkew)) > now) return Failf("Missing or invalid 'iat' claim");

  // Saturating, so an exp far beyond iat cannot wrap around into range.
  if ((*exp)->Sub(**iat) > maxTTL) return Failf("Invalid 'exp' claim (too long)");

  // Recorded before the key lookup and the signature check: a token whose
  // signature fails has still used up its jti.
  auto jti = claims->StringClaim("jti");
  if (!found(jti) || !storage.Verify(**jti, (*exp)->ToTimePoint())) {
    return Failf("Missing or invalid 'jti' claim");
  }

  const std::string& issuer = **iss;
  auto publicKey = reader.GetPublicKey(issuer, *kid);
  if (!publicKey) {
    if (publicKey.error().Is(keyserver::ErrPublicKeyNotFound())) return Fail(publicKey.error());
    log::Errorf("Could not get public key from key server: {}", publicKey.error().message());
    return Failf("Unexpected key server error");
  }

  auto signatureVerifier = (*publicKey)->Verifier();
  if (!signatureVerifier) {
    log::Errorf("Could not create JWT verifier for public key '{}': {}", (*publicKey)->ID(),
                signatureVerifier.error().message());
    return Failf("Unexpected verifier initialization failure");
  }

  if (!(*signatureVerifier)->Verify(token->signature, token->Data())) {
    return Failf("Invalid JWT signature");
  }
  return std::move(*claims);
}

Result<signer::StoppableProxyHandlerPtr> NewJWTVerifierHandler(const config::VerifierConfig& cfg,
                                                               Clock clock) {
  if (!cfg.upstream) return Failf("no upstream specified");
  if (!cfg.audience) return Failf("no audience specified");
  if (cfg.key_server.type.empty()) return Failf("no key server specified");

  // Owns the components; the group only borrows them through their Stop.
  struct Components {
    stop::Group group;
    std::unique_ptr<keyserver::Reader> reader;
    std::unique_ptr<noncestorage::NonceStorage> storage;
    std::vector<std::unique_ptr<claims::Verifier>> claimsVerifiers;
  };
  auto parts = std::make_shared<Components>();

  auto reader = keyserver::NewReader(cfg.key_server);
  if (!reader) return Fail(reader.error());
  parts->reader = std::move(*reader);
  parts->group.Add(*parts->reader);

  auto storage = noncestorage::New(cfg.nonce_storage);
  if (!storage) return Fail(storage.error());
  parts->storage = std::move(*storage);
  parts->group.Add(*parts->storage);

  router::Router route = router::newRouter(*cfg.upstream);

  if (cfg.claims_verifiers) {
    for (const auto& component : *cfg.claims_verifiers) {
      auto verifier = claims::New(component);
      if (!verifier) return Failf("could not instantiate claim verifier: {}", verifier.error().message());
      parts->group.Add(**verifier);
      parts->claimsVerifiers.push_back(std::move(*verifier));
    }
  } else {
    log::Infof("No claims verifiers specified, upstream should be configured to verify authorization");
  }

  // Only plain values reach the request path, never the YAML options.
  auto handler = [parts, audience = *cfg.audience, maxSkew = cfg.max_skew, maxTTL = cfg.max_ttl,
                  route = std::move(route), clock = std::move(clock)](
                     const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) -> ostrel::ReqResult {
    auto verified = Verify(*request, *parts->reader, *parts->storage, audience, maxSkew, maxTTL, clock);
    if (!verified) {
      return {request, forbidden(request, fmt::format("sealpost: unable to verify request: {}",
                                                      verified.error().message()))};
    }
    for (const auto& claimsVerifier : parts->claimsVerifiers) {
      if (auto refused = claimsVerifier->Handle(*request, *verified); !refused) {
        return {request,
                forbidden(request, fmt::format("Error verifying claims: {}", refused.error().message()))};
      }
    }
    route(request, ctx);
    return {request, nullptr};
  };
  return std::make_unique<signer::StoppableProxyHandler>(
      std::move(handler), [parts]() -> std::optional<stop::Done> { return parts->group.Stop(); });
}

}  // namespace sealpost::jwt::verifier
