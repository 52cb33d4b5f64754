#include "jwt/verifier/verifier.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>
#include <vector>

#include "jwt/claims/claims.h"
#include "jwt/verifier/claimfields.h"
#include "jwt/verifier/outcomes.h"
#include "jwt/verifier/unauthenticatedpaths.h"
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
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  return std::ranges::equal(a, b, [&lower](unsigned char x, unsigned char y) { return lower(x) == lower(y); });
}

ostrel::ResponsePtr forbidden(const ostrel::RequestPtr& request, std::string body) {
  return ostrel::NewResponse(request, "text/plain", 403, std::move(body));
}

}  // namespace

const Error& ErrMultipleAuthorization() {
  static const Error error("Multiple Authorization headers");
  return error;
}

Result<std::string_view> ExtractBearerToken(const ostrel::Request& request) {
  int fields = 0;
  std::string_view value;
  request.header.ForEachValue("Authorization", [&fields, &value](std::string_view field) {
    if (fields++ == 0) value = field;
  });
  if (fields > 1) return Fail(ErrMultipleAuthorization());
  if (value.empty()) return Failf("missing Authorization header");
  if (value.size() <= 6 || !equalFold(value.substr(0, 6), "BEARER")) return Failf("should be a bearer token");
  // The seventh character (normally a space) is skipped unexamined.
  std::string_view token = value.substr(7);
  if (token.empty()) return Failf("bearer token is empty");
  return token;
}

std::string_view TokenField(const config::VerifierConfig&) { return "Authorization"; }

bool verifyAudience(std::string_view audience, const url::Url& expected) {
  auto parsed = url::Url::Parse(audience);
  if (!parsed) return false;
  return equalFold(parsed->scheme + "://" + parsed->host, expected.scheme + "://" + expected.host);
}

Audience::Audience(url::Url expected) : expected_(std::move(expected)) {}

bool Audience::Matches(std::string_view audience) const { return verifyAudience(audience, expected_); }

void VerifyAsync(const ostrel::Request& request, keyserver::Reader& reader, noncestorage::NonceStorage& storage,
                 const Audience& audience, nanoseconds maxSkew, nanoseconds maxTTL, const handler::Clock& clock,
                 ClaimsCallback done, CheckTrace trace) {
  auto refuse = [&trace, &done](std::string_view check, Error error, std::string_view detail = {}) {
    if (trace) trace(check, Fail(error), detail);
    done(Fail(std::move(error)));
  };

  auto raw = ExtractBearerToken(request);
  if (!raw) {
    if (raw.error().Is(ErrMultipleAuthorization())) return refuse("token", raw.error());
    return refuse("token", Errorf("No JWT found"), raw.error().message());
  }
  auto token = jose::ParseJWT(*raw);
  if (!token) return refuse("token", Errorf("Could not parse JWT"), token.error().message());
  auto claims = token->Claims();
  if (!claims) return refuse("token", Errorf("Could not parse JWT claims"), claims.error().message());

  // The token and its claims move here at once: the nonce check and the key
  // lookup may answer from another thread, and the texts they are given are
  // views into these.
  struct Pending {
    jose::JWT token;
    jose::Claims claims;
    keyserver::Reader& reader;
    noncestorage::NonceStorage& storage;
    ClaimsCallback done;
    CheckTrace trace;
    std::string_view jti, issuer, kid;

    void Pass(std::string_view check, std::string_view detail = {}) const {
      if (trace) trace(check, {}, detail);
    }
    void Refuse(std::string_view check, Error error, std::string_view detail = {}) {
      if (trace) trace(check, Fail(error), detail);
      done(Fail(std::move(error)));
    }
  };
  auto pending = std::make_shared<Pending>(
      Pending{std::move(*token), std::move(*claims), reader, storage, std::move(done), std::move(trace), {}, {}, {}});
  const jose::Claims& checked = pending->claims;
  pending->Pass("token");
  const jose::Time now = jose::Time::FromTimePoint(clock());

  auto kid = pending->token.KeyID();
  if (!kid) return pending->Refuse("kid", Errorf("Missing 'kid' claim"));
  pending->Pass("kid", *kid);

  auto iss = checked.StringClaimView("iss");
  if (!found(iss)) return pending->Refuse("iss", Errorf("Missing or invalid 'iss' claim"));
  pending->Pass("iss", **iss);

  // A refusal's detail, for the tools that trace the checks, says what was
  // compared; it is only written when somebody reads it.
  const bool traced = static_cast<bool>(pending->trace);
  auto timeDetail = [&](std::string_view name, const Result<std::optional<jose::Time>>& claim,
                        std::string_view rule) {
    if (!traced) return std::string();
    const std::string given = found(claim) ? std::to_string((*claim)->seconds) : "absent";
    return fmt::format("{} {}, now {}, {}", name, given, now.seconds, rule);
  };

  auto aud = checked.StringClaimView("aud");
  if (!found(aud) || !audience.Matches(**aud)) {
    const url::Url& expected = audience.Expected();
    const std::string detail = traced ? fmt::format("token has {}, verifier expects {}://{}",
                                                    found(aud) ? fmt::format("\"{}\"", **aud) : "none",
                                                    expected.scheme, expected.host)
                                      : std::string();
    return pending->Refuse("aud", Errorf("Missing or invalid 'aud' claim"), detail);
  }
  pending->Pass("aud", **aud);

  // Times compare to the nanosecond: an exp equal to now still passes.
  auto exp = checked.TimeClaim("exp");
  if (!found(exp) || **exp < now) {
    return pending->Refuse("exp", Errorf("Missing or invalid 'exp' claim"),
                           timeDetail("exp", exp, "no skew: exp must not be before now"));
  }
  pending->Pass("exp");

  // No skew for nbf; iat may lie up to maxSkew in the future.
  auto nbf = checked.TimeClaim("nbf");
  if (!found(nbf) || **nbf > now) {
    return pending->Refuse("nbf", Errorf("Missing or invalid 'nbf' claim"),
                           timeDetail("nbf", nbf, "no skew: nbf must not be after now"));
  }
  pending->Pass("nbf");

  auto iat = checked.TimeClaim("iat");
  if (!found(iat) || (*iat)->Add(negate(maxSkew)) > now) {
    return pending->Refuse(
        "iat", Errorf("Missing or invalid 'iat' claim"),
        timeDetail("iat", iat,
                   fmt::format("skew {}s: iat must not be after now + skew",
                               std::chrono::duration_cast<std::chrono::seconds>(maxSkew).count())));
  }
  pending->Pass("iat");

  // Saturating, so an exp far beyond iat cannot wrap around into range.
  if ((*exp)->Sub(**iat) > maxTTL) return pending->Refuse("lifetime", Errorf("Invalid 'exp' claim (too long)"));
  pending->Pass("lifetime");

  auto jti = checked.StringClaimView("jti");
  if (!found(jti)) return pending->Refuse("jti", Errorf("Missing or invalid 'jti' claim"));
  pending->jti = **jti;
  pending->issuer = **iss;
  pending->kid = *kid;
  const TimePoint expiry = (*exp)->ToTimePoint();

  // The nonce is recorded before the key lookup, so a replay costs no key
  // lookup and no signature check. A token that then fails its key or its
  // signature gives its nonce back: a forged token must not use up a jti,
  // nor hold memory for the token's lifetime.
  storage.VerifyAsync(pending->jti, expiry, [pending](bool fresh) {
    if (!fresh) return pending->Refuse("jti", Errorf("Missing or invalid 'jti' claim"), "seen before");
    pending->Pass("jti", pending->jti);
    pending->reader.GetPublicKeyAsync(pending->issuer, pending->kid, [pending](Result<key::PublicKeyPtr> publicKey) {
      auto refuse = [&pending](std::string_view check, Error error, std::string_view detail = {}) {
        pending->storage.Remove(pending->jti);
        pending->Refuse(check, std::move(error), detail);
      };
      if (!publicKey) {
        if (publicKey.error().Is(keyserver::ErrPublicKeyNotFound())) return refuse("key", publicKey.error());
        log::Errorf("Could not get public key from key server: {}", publicKey.error().message());
        return refuse("key", Errorf("Unexpected key server error"), publicKey.error().message());
      }
      auto signatureVerifier = (*publicKey)->Verifier();
      if (!signatureVerifier) {
        log::Errorf("Could not create JWT verifier for public key '{}': {}", (*publicKey)->ID(),
                    signatureVerifier.error().message());
        return refuse("key", Errorf("Unexpected verifier initialization failure"), signatureVerifier.error().message());
      }
      if (pending->trace) pending->trace("key", {}, (*publicKey)->ID());
      auto verdict = (*signatureVerifier)->Check(pending->token.signature, pending->token.Data());
      // A check that could not be made says nothing about the token: it is
      // refused as the verifier's own failure, never called a forgery, and
      // its nonce is given back, so the same token may be sent again.
      if (!verdict) {
        log::Errorf("Could not verify JWT signature with public key '{}': {}", (*publicKey)->ID(),
                    verdict.error().message());
        return refuse("signature", Errorf("Unexpected verifier initialization failure"), verdict.error().message());
      }
      if (!*verdict) {
        log::Debugf("Invalid JWT signature (key '{}'): {}", (*publicKey)->ID(), verdict->error().message());
        return refuse("signature", Errorf("Invalid JWT signature"), verdict->error().message());
      }
      pending->Pass("signature");
      pending->done(std::move(pending->claims));
    });
  });
}

Result<jose::Claims> Verify(const ostrel::Request& request, keyserver::Reader& reader,
                            noncestorage::NonceStorage& storage, const Audience& audience,
                            nanoseconds maxSkew, nanoseconds maxTTL, const handler::Clock& clock) {
  std::promise<Result<jose::Claims>> answer;
  auto verified = answer.get_future();
  VerifyAsync(request, reader, storage, audience, maxSkew, maxTTL, clock,
              [&answer](Result<jose::Claims> result) { answer.set_value(std::move(result)); });
  return verified.get();
}

Status VerifyClaims(std::span<const std::unique_ptr<claims::Verifier>> verifiers, const ostrel::Request& request,
                    const jose::Claims& claims) {
  for (const auto& verifier : verifiers) {
    if (auto refused = verifier->Handle(request, claims); !refused) {
      return Failf("Error verifying claims: {}", refused.error().message());
    }
  }
  return {};
}

Result<handler::StoppableProxyHandlerPtr> NewJWTVerifierHandler(const config::VerifierConfig& cfg,
                                                               handler::Clock clock,
                                                               const config::ProxyLimits& upstreamLimits) {
  if (!cfg.upstream) return Failf("no upstream specified");
  if (!cfg.audience) return Failf("no audience specified");
  if (cfg.key_server.type.empty()) return Failf("no key server specified");

  // Owns the components; the group only borrows them through their Stop.
  struct Components {
    stop::Group group;
    std::unique_ptr<keyserver::Reader> reader;
    std::unique_ptr<noncestorage::NonceStorage> storage;
    std::vector<std::unique_ptr<claims::Verifier>> claimsVerifiers;
    std::optional<Audience> audience;
    nanoseconds maxSkew{};
    nanoseconds maxTTL{};
    router::Router route;
    handler::Clock clock;
    std::optional<Outcomes> outcomes;  // only while the metrics are exposed
    std::optional<ClaimFields> claimFields;               // forward_claims
    std::optional<UnauthenticatedPaths> unauthenticated;  // unauthenticated_paths
    std::string tokenField;                               // removed when !forwardToken
    bool forwardToken = true;

    // The pair for a verified (or refused) request.
    ostrel::ReqResult Answer(const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx,
                             const Result<jose::Claims>& verified) const {
      if (!verified) {
        if (outcomes) outcomes->Refused(verified.error());
        return {request, forbidden(request, fmt::format("sealpost: unable to verify request: {}",
                                                        verified.error().message()))};
      }
      if (auto refused = VerifyClaims(claimsVerifiers, *request, *verified); !refused) {
        if (outcomes) outcomes->ClaimsRefused();
        return {request, forbidden(request, refused.error().message())};
      }
      if (outcomes) outcomes->Accepted();
      claimFields->AddTo(request->header, *verified);
      return Forward(request, ctx);
    }

    // The pair for a request that goes to the upstream.
    ostrel::ReqResult Forward(const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) const {
      if (!forwardToken) request->header.Del(tokenField);
      route(request, ctx);
      return {request, nullptr};
    }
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

  router::Router route = router::newRouter(*cfg.upstream, upstreamLimits);

  const std::string tokenField(TokenField(cfg));
  auto claimFields = ClaimFields::New(cfg.forward_claims, tokenField);
  if (!claimFields) return Fail(claimFields.error());
  auto unauthenticated = UnauthenticatedPaths::New(cfg.unauthenticated_paths);
  if (!unauthenticated) return Fail(unauthenticated.error());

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

  parts->audience.emplace(*cfg.audience);
  parts->maxSkew = cfg.max_skew;
  parts->maxTTL = cfg.max_ttl;
  parts->route = std::move(route);
  parts->clock = std::move(clock);
  if (metrics::Enabled()) parts->outcomes.emplace(metrics::Default());
  parts->claimFields = std::move(*claimFields);
  parts->unauthenticated = std::move(*unauthenticated);
  parts->tokenField = tokenField;
  parts->forwardToken = cfg.forward_token;

  // Only plain values reach the request path, never the YAML options. The
  // request's task is suspended while a check waits, so ctx stays valid.
  // Every request of every protocol passes here, which is what keeps the
  // rules on claim fields and unauthenticated paths the same everywhere.
  auto handler = [parts](const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) -> ostrel::ReqResult {
    // Refused, tokenless and unauthenticated requests lose them too, so a
    // client can never supply a claim field itself.
    parts->claimFields->RemoveFrom(request->header);
    // Decided once, on the path the upstream will receive; nothing is recorded.
    if (parts->unauthenticated->Matches(*request)) {
      if (parts->outcomes) parts->outcomes->UnauthenticatedPath();
      return parts->Forward(request, ctx);
    }
    return ostrel::Defer([&parts, &request, &ctx](ostrel::ReqCompletion done) {
      VerifyAsync(*request, *parts->reader, *parts->storage, *parts->audience, parts->maxSkew, parts->maxTTL,
                  parts->clock, [parts, request, &ctx, done = std::move(done)](Result<jose::Claims> verified) {
                    done(parts->Answer(request, ctx, verified));
                  });
    });
  };
  return std::make_unique<handler::StoppableProxyHandler>(
      std::move(handler), [parts]() -> std::optional<stop::Done> { return parts->group.Stop(); });
}

}  // namespace sealpost::jwt::verifier
