#pragma once
// Request verification: admits a request only when its bearer token is
// signed by a key the key server vouches for, names this service as
// audience, is fresh, has never been seen before and satisfies the configured
// claims verifiers; everything else is answered 403 with a plain-text reason.
//
//   auto handler = verifier::NewJWTVerifierHandler(cfg.verifier);
//   proxy::NewReverseProxy(**handler);

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "jose/algorithm.h"
#include "jose/jwt.h"
#include "jwt/claims/claims.h"
#include "jwt/handler/fieldname.h"
#include "jwt/handler/handler.h"
#include "jwt/keyserver/keyserver.h"
#include "jwt/noncestorage/noncestorage.h"
#include "jwt/verifier/refusal.h"
#include "ostrel/http/message.h"
#include "url/url.h"

namespace sealpost::jwt::verifier {

// The token of the field's value "Bearer <token>" (scheme word in any
// letter case), the field being Authorization or token_header's. A request
// with more than one such field fails with ErrMultipleAuthorization: the
// upstream could read another value than the one checked.
// The token is a view into the request's field value.
Result<std::string_view> ExtractBearerToken(const ostrel::Request& request,
                                            std::string_view field = handler::kDefaultTokenField);
const Error& ErrMultipleAuthorization();

// The name of the field the token arrives in (token_header), for what must
// treat that field apart (forward_token, forward_claims' checks).
std::string_view TokenField(const config::VerifierConfig& cfg);

// True when the token's audience names the same scheme and host (port
// included, letter case ignored) as the expected audience.
bool verifyAudience(std::string_view audience, const url::Url& expected);

// The expected audience a token's audience is matched against (verifyAudience).
class Audience {
 public:
  explicit Audience(url::Url expected);

  bool Matches(std::string_view audience) const;
  const url::Url& Expected() const { return expected_; }

 private:
  url::Url expected_;
};

using TimePoint = noncestorage::TimePoint;
// The token's claims, or the reason it is refused.
using Verified = std::expected<jose::Claims, Reason>;
using ClaimsCallback = std::function<void(Verified)>;
// Told each check as it is decided, in the order the checks run ("token",
// "kid", "iss", "aud", "exp", "nbf", "iat", "lifetime", "jti", "key",
// "signature"), with its refusal (none when it passed) and what the check
// saw or, for a key server failure, the key server's own error: for tools
// that explain a refusal.
using CheckTrace =
    std::function<void(std::string_view check, std::optional<Reason> refusal, std::string_view detail)>;

// Checks the request's token and hands its claims (or the refusal) to done,
// exactly once, possibly from the nonce storage's or key server's thread.
// The nonce is recorded before the key lookup, so a replay costs no
// signature check; a token that fails its key lookup or signature has its
// nonce removed again. reader and storage must outlive the answer.
// The token's "alg" must be among accepted and fit its key (kind, and the
// key's own "alg" when it names one); otherwise the signature is refused
// unchecked, as any other bad signature is, with a debug line saying why.
// The token is read from tokenField (TokenField of the configuration).
void VerifyAsync(const ostrel::Request& request, keyserver::Reader& reader, noncestorage::NonceStorage& storage,
                 const Audience& audience, std::chrono::nanoseconds maxSkew, std::chrono::nanoseconds maxTTL,
                 const handler::Clock& clock, ClaimsCallback done, CheckTrace trace = {},
                 jose::Algorithms accepted = jose::Algorithms::Default(),
                 std::string_view tokenField = handler::kDefaultTokenField);

// The same, waiting for the answer: for callers outside the request path.
Verified Verify(const ostrel::Request& request, keyserver::Reader& reader, noncestorage::NonceStorage& storage,
                const Audience& audience, std::chrono::nanoseconds maxSkew, std::chrono::nanoseconds maxTTL,
                const handler::Clock& clock = handler::SystemClock(),
                jose::Algorithms accepted = jose::Algorithms::Default(),
                std::string_view tokenField = handler::kDefaultTokenField);

// Runs the claims verifiers in order; the first refusal reads "Error
// verifying claims: <reason>".
Status VerifyClaims(std::span<const std::unique_ptr<claims::Verifier>> verifiers, const ostrel::Request& request,
                    const jose::Claims& claims);

// The verifier proxy's handler; its stop function stops the key server
// reader, the nonce storage and the claims verifiers, in that order. Fails
// when cfg.algorithms is empty or names "none", an HMAC algorithm or one
// not supported, or when cfg.token_header cannot carry a token.
// upstreamLimits: those on a Unix-socket upstream's answers. storage, when
// given, is used instead of one made from cfg.nonce_storage, and its owner
// stops it: a reload hands the running storage on, so no nonce is forgotten.
Result<handler::StoppableProxyHandlerPtr> NewJWTVerifierHandler(
    const config::VerifierConfig& cfg, handler::Clock clock = handler::SystemClock(),
    const config::ProxyLimits& upstreamLimits = {}, std::shared_ptr<noncestorage::NonceStorage> storage = nullptr);

}  // namespace sealpost::jwt::verifier
