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
#include "ostrel/http/token.h"
#include "stop/group.h"
#include "text/quote.h"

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
  static const Error error(Text(Reason::kMultipleAuthorization));
  return error;
}

Result<std::string_view> ExtractBearerToken(const ostrel::Request& request, std::string_view field) {
  // A spelling with "_" for "-" counts as one more: a CGI-style service would
  // read it under the field's name, maybe instead of the token checked.
  int fields = 0;
  std::string_view value;
  for (const auto& given : request.header.Fields()) {
    if (!handler::SameForService(given.name, field)) continue;
    if (fields++ == 0 && ostrel::IEquals(given.name, field)) value = given.value;
  }
  if (fields > 1) return Fail(ErrMultipleAuthorization());
  if (value.empty()) return Failf("missing {} header", field);
  if (value.size() <= 6 || !equalFold(value.substr(0, 6), "BEARER")) return Failf("should be a bearer token");
  // The seventh character (normally a space) is skipped unexamined.
  std::string_view token = value.substr(7);
  if (token.empty()) return Failf("bearer token is empty");
  return token;
}

std::string_view TokenField(const config::VerifierConfig& cfg) { return cfg.token_header; }

bool verifyAudience(std::string_view audience, const url::Url& expected) {
  auto parsed = url::Url::Parse(audience);
  if (!parsed) return false;
  return equalFold(parsed->scheme + "://" + parsed->host, expected.scheme + "://" + expected.host);
}

Audience::Audience(url::Url expected) : expected_(std::move(expected)) {}

bool Audience::Matches(std::string_view audience) const { return verifyAudience(audience, expected_); }

void VerifyAsync(const ostrel::Request& request, keyserver::Reader& reader, noncestorage::NonceStorage& storage,
                 const Audience& audience, nanoseconds maxSkew, nanoseconds maxTTL, const handler::Clock& clock,
                 ClaimsCallback done, CheckTrace trace, jose::Algorithms accepted, std::string_view tokenField) {
  auto refuse = [&trace, &done](std::string_view check, Reason reason, std::string_view detail = {}) {
    if (trace) trace(check, reason, detail);
    done(std::unexpected(reason));
  };

  auto raw = ExtractBearerToken(request, tokenField);
  if (!raw) {
    if (raw.error().Is(ErrMultipleAuthorization())) return refuse("token", Reason::kMultipleAuthorization);
    return refuse("token", Reason::kNoToken, raw.error().message());
  }
  auto token = jose::ParseJWT(*raw);
  if (!token) return refuse("token", Reason::kUnparsableToken, token.error().message());
  auto claims = token->Claims();
  if (!claims) return refuse("token", Reason::kUnparsableClaims, claims.error().message());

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
    jose::Algorithms accepted;
    std::string_view jti, issuer, kid;
    noncestorage::Ticket ticket;  // of this check's record of jti, the only one it may give back

    void Pass(std::string_view check, std::string_view detail = {}) const {
      if (trace) trace(check, std::nullopt, detail);
    }
    void Refuse(std::string_view check, Reason reason, std::string_view detail = {}) {
      if (trace) trace(check, reason, detail);
      done(std::unexpected(reason));
    }
  };
  auto pending = std::make_shared<Pending>(
      Pending{std::move(*token), std::move(*claims), reader, storage, std::move(done), std::move(trace), accepted,
              {}, {}, {}, {}});
  const jose::Claims& checked = pending->claims;
  pending->Pass("token");
  const jose::Time now = jose::Time::FromTimePoint(clock());

  auto kid = pending->token.KeyID();
  if (!kid) return pending->Refuse("kid", Reason::kNoKeyID);
  pending->Pass("kid", *kid);

  auto iss = checked.StringClaimView("iss");
  if (!found(iss)) return pending->Refuse("iss", Reason::kIssuer);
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
    return pending->Refuse("aud", Reason::kAudience, detail);
  }
  pending->Pass("aud", **aud);

  // Times compare to the nanosecond: an exp equal to now still passes.
  auto exp = checked.TimeClaim("exp");
  if (!found(exp) || **exp < now) {
    return pending->Refuse("exp", Reason::kExpiry,
                           timeDetail("exp", exp, "no skew: exp must not be before now"));
  }
  pending->Pass("exp");

  // No skew for nbf; iat may lie up to maxSkew in the future.
  auto nbf = checked.TimeClaim("nbf");
  if (!found(nbf) || **nbf > now) {
    return pending->Refuse("nbf", Reason::kNotBefore,
                           timeDetail("nbf", nbf, "no skew: nbf must not be after now"));
  }
  pending->Pass("nbf");

  auto iat = checked.TimeClaim("iat");
  if (!found(iat) || (*iat)->Add(negate(maxSkew)) > now) {
    return pending->Refuse(
        "iat", Reason::kIssuedAt,
        timeDetail("iat", iat,
                   fmt::format("skew {}s: iat must not be after now + skew",
                               std::chrono::duration_cast<std::chrono::seconds>(maxSkew).count())));
  }
  pending->Pass("iat");

  // Saturating, so an exp far beyond iat cannot wrap around into range.
  if ((*exp)->Sub(**iat) > maxTTL) return pending->Refuse("lifetime", Reason::kLifetime);
  pending->Pass("lifetime");

  auto jti = checked.StringClaimView("jti");
  if (!found(jti)) return pending->Refuse("jti", Reason::kNonce);
  pending->jti = **jti;
  pending->issuer = **iss;
  pending->kid = *kid;
  const TimePoint expiry = (*exp)->ToTimePoint();
  // The earliest moment this token could have passed: iat may lie up to
  // maxSkew ahead of the clock.
  const TimePoint earliest_use = (*iat)->Add(negate(maxSkew)).ToTimePoint();

  // No key server names its keys or issuers at such length: refused before
  // the nonce is recorded or a lookup made, such a token costs neither
  // memory nor registry traffic.
  if (kid->size() > keyserver::kMaxNameLength || (*iss)->size() > keyserver::kMaxNameLength) {
    return pending->Refuse("key", Reason::kKeyNotFound, "key id or issuer too long");
  }

  // The nonce is recorded before the key lookup, so a replay costs no key
  // lookup and no signature check. A token that then fails its key or its
  // signature gives its nonce back: a forged token must not use up a jti,
  // nor hold memory for the token's lifetime. It gives back only its own
  // record: while a slow key lookup waits, a forgery's short-lived record may
  // expire and the genuine token record the jti afresh.
  storage.VerifyAsync(pending->jti, expiry, [pending, earliest_use](noncestorage::Ticket ticket) {
    if (!ticket) return pending->Refuse("jti", Reason::kNonce, "seen before");
    // Refused, its record is kept: the token may have been used already.
    if (pending->storage.MayHaveLost(earliest_use)) {
      return pending->Refuse("jti", Reason::kNonce, "usable before a nonce storage failover");
    }
    pending->ticket = ticket;
    pending->Pass("jti", pending->jti);
    pending->reader.GetPublicKeyAsync(pending->issuer, pending->kid, [pending](Result<key::PublicKeyPtr> publicKey) {
      auto refuse = [&pending](std::string_view check, Reason reason, std::string_view detail = {}) {
        pending->storage.Remove(pending->jti, pending->ticket);
        pending->Refuse(check, reason, detail);
      };
      if (!publicKey) {
        if (publicKey.error().Is(keyserver::ErrPublicKeyNotFound())) return refuse("key", Reason::kKeyNotFound);
        log::Errorf("Could not get public key from key server: {}", publicKey.error().message());
        return refuse("key", Reason::kKeyServerError, publicKey.error().message());
      }
      // An algorithm not accepted, or one the key was not made for, is no
      // proof by that key: the token is refused as a bad signature (never
      // "none" or an HMAC keyed with the public key), unchecked.
      const auto named = pending->token.header.find("alg");
      const std::string_view name = named == pending->token.header.end() ? "" : std::string_view(named->second);
      const auto alg = jose::FindAlgorithm(name);
      if (!alg || !pending->accepted.Contains(*alg)) {
        log::Debugf("Invalid JWT signature (key '{}'): algorithm {} is not accepted (accepted: {})",
                    (*publicKey)->ID(), text::Quote(name), pending->accepted.Names());
        return refuse("signature", Reason::kSignature, fmt::format("algorithm {} not accepted", text::Quote(name)));
      }
      if (auto fits = (*publicKey)->Fits(*alg); !fits) {
        log::Debugf("Invalid JWT signature (key '{}'): {}", (*publicKey)->ID(), fits.error().message());
        return refuse("signature", Reason::kSignature, fits.error().message());
      }
      auto signatureVerifier = (*publicKey)->Verifier(*alg);
      if (!signatureVerifier) {
        log::Errorf("Could not create JWT verifier for public key '{}': {}", (*publicKey)->ID(),
                    signatureVerifier.error().message());
        return refuse("key", Reason::kVerifierFailure, signatureVerifier.error().message());
      }
      pending->Pass("key", (*publicKey)->ID());
      auto verdict = (*signatureVerifier)->Check(pending->token.signature, pending->token.Data());
      // A check that could not be made says nothing about the token: it is
      // refused as the verifier's own failure, never called a forgery, and
      // its nonce is given back, so the same token may be sent again.
      if (!verdict) {
        log::Errorf("Could not verify JWT signature with public key '{}': {}", (*publicKey)->ID(),
                    verdict.error().message());
        return refuse("signature", Reason::kVerifierFailure, verdict.error().message());
      }
      if (!*verdict) {
        log::Debugf("Invalid JWT signature (key '{}'): {}", (*publicKey)->ID(), verdict->error().message());
        return refuse("signature", Reason::kSignature, verdict->error().message());
      }
      pending->Pass("signature");
      pending->done(std::move(pending->claims));
    });
  });
}

Verified Verify(const ostrel::Request& request, keyserver::Reader& reader, noncestorage::NonceStorage& storage,
                const Audience& audience, nanoseconds maxSkew, nanoseconds maxTTL, const handler::Clock& clock,
                jose::Algorithms accepted, std::string_view tokenField) {
  std::promise<Verified> answer;
  auto verified = answer.get_future();
  VerifyAsync(
      request, reader, storage, audience, maxSkew, maxTTL, clock,
      [&answer](Verified result) { answer.set_value(std::move(result)); }, {}, accepted, tokenField);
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
                                                               const config::ProxyLimits& upstreamLimits,
                                                               std::shared_ptr<noncestorage::NonceStorage> storage) {
  if (!cfg.upstream) return Failf("no upstream specified");
  if (!cfg.audience) return Failf("no audience specified");
  if (cfg.key_server.type.empty()) return Failf("no key server specified");
  auto accepted = jose::ParseAlgorithms(cfg.algorithms);
  if (!accepted) return Failf("invalid algorithms: {}", accepted.error().message());

  // Owns the components; the group only borrows them through their Stop.
  struct Components {
    stop::Group group;
    std::unique_ptr<keyserver::Reader> reader;
    std::shared_ptr<noncestorage::NonceStorage> storage;
    std::vector<std::unique_ptr<claims::Verifier>> claimsVerifiers;
    std::optional<Audience> audience;
    nanoseconds maxSkew{};
    nanoseconds maxTTL{};
    jose::Algorithms accepted;
    router::Router route;
    handler::Clock clock;
    std::optional<Outcomes> outcomes;  // only while the metrics are exposed
    std::optional<ClaimFields> claimFields;               // forward_claims
    std::optional<UnauthenticatedPaths> unauthenticated;  // unauthenticated_paths
    std::string tokenField;                               // read for the token; removed when !forwardToken
    bool forwardToken = true;

    // The pair for a verified (or refused) request.
    ostrel::ReqResult Answer(const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx,
                             const Verified& verified) const {
      if (!verified) {
        if (outcomes) outcomes->Refused(verified.error());
        return {request, forbidden(request, RefusalBody(verified.error(), tokenField))};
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

  if (storage) {
    parts->storage = std::move(storage);
  } else {
    auto made = noncestorage::New(cfg.nonce_storage);
    if (!made) return Fail(made.error());
    parts->storage = std::move(*made);
    parts->group.Add(*parts->storage);
  }

  auto protocol = router::ParseUpstreamProtocol(cfg.upstream_protocol);
  if (!protocol) return Fail(protocol.error());
  router::Router route = router::newRouter(*cfg.upstream, upstreamLimits, *protocol);

  const std::string tokenField(TokenField(cfg));
  if (auto why = handler::UnfitFieldName(tokenField)) {
    return Failf("token_header: \"{}\" {}", tokenField, *why);
  }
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
  parts->accepted = *accepted;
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
                  parts->clock,
                  [parts, request, &ctx, done = std::move(done)](Verified verified) {
                    done(parts->Answer(request, ctx, verified));
                  },
                  {}, parts->accepted, parts->tokenField);
    });
  };
  auto made = std::make_unique<handler::StoppableProxyHandler>(
      std::move(handler), [parts]() -> std::optional<stop::Done> { return parts->group.Stop(); });
  // Every token is refused while the nonce storage cannot check nonces.
  made->Ready = [parts](handler::StoppableProxyHandler::ReadyAnswer answer) {
    parts->storage->CheckReady([answer = std::move(answer)](Status ready) {
      answer(ready ? ready : Status(Fail(ready.error().Wrap("cannot reach its nonce storage"))));
    });
  };
  return made;
}

}  // namespace sealpost::jwt::verifier
