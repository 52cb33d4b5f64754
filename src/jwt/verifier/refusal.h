#pragma once
// Reason: why the verifier refused a token, as a value. Each reason's text
// (the 403 body's and the check trace's) and its outcome label in the
// metrics are written once, side by side, in refusal.cpp; the checks carry
// the value and the text is rendered only where the answer is written.
//
//   if (!verified) return forbidden(request, RefusalBody(verified.error()));
//   outcomes.Refused(verified.error());

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sealpost::jwt::verifier {

enum class Reason : std::uint8_t {
  kNoToken,
  kMultipleAuthorization,
  kUnparsableToken,
  kUnparsableClaims,
  kNoKeyID,
  kIssuer,
  kAudience,
  kExpiry,
  kLifetime,  // exp too far beyond iat
  kNotBefore,
  kIssuedAt,
  kNonce,  // jti absent, or seen before
  kKeyNotFound,
  kKeyServerError,
  kVerifierFailure,  // the key found could not be used to check the signature
  kSignature,  // the last: kReasonCount counts up to it
};
inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::kSignature) + 1;

// The reason's text, as clients and the check trace read it; tokenField is
// the field the token arrives in, which the text of several such fields names.
std::string Text(Reason reason, std::string_view tokenField = "Authorization");
// The reason's outcome in sealpost_verifier_requests_total; some reasons
// share one ("no_token" is also several Authorization fields).
std::string_view Label(Reason reason);
// The 403 body: "sealpost: unable to verify request: <text>".
std::string RefusalBody(Reason reason, std::string_view tokenField = "Authorization");

}  // namespace sealpost::jwt::verifier
