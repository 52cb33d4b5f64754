#include "jwt/verifier/refusal.h"

#include <array>

#include <fmt/format.h>

namespace sealpost::jwt::verifier {
namespace {

struct Row {
  Reason reason;
  std::string_view text;
  std::string_view label;
};

// One row per reason, in the enum's order. A missing jti and a replayed one
// share a text, so both count as a replay.
constexpr std::array<Row, kReasonCount> kRows = {{
    {Reason::kNoToken, "No JWT found", "no_token"},
    {Reason::kMultipleAuthorization, "Multiple Authorization headers", "no_token"},
    {Reason::kUnparsableToken, "Could not parse JWT", "unparsable"},
    {Reason::kUnparsableClaims, "Could not parse JWT claims", "unparsable"},
    {Reason::kNoKeyID, "Missing 'kid' claim", "no_kid"},
    {Reason::kIssuer, "Missing or invalid 'iss' claim", "iss"},
    {Reason::kAudience, "Missing or invalid 'aud' claim", "aud"},
    {Reason::kExpiry, "Missing or invalid 'exp' claim", "exp"},
    {Reason::kLifetime, "Invalid 'exp' claim (too long)", "exp_too_long"},
    {Reason::kNotBefore, "Missing or invalid 'nbf' claim", "nbf"},
    {Reason::kIssuedAt, "Missing or invalid 'iat' claim", "iat"},
    {Reason::kNonce, "Missing or invalid 'jti' claim", "jti_replay"},
    {Reason::kKeyNotFound, "Could not find any matching public key", "key_not_found"},
    {Reason::kKeyServerError, "Unexpected key server error", "key_server_error"},
    {Reason::kVerifierFailure, "Unexpected verifier initialization failure", "verifier_init"},
    {Reason::kSignature, "Invalid JWT signature", "signature"},
}};

constexpr bool inEnumOrder() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].reason != static_cast<Reason>(i)) return false;
  }
  return true;
}
static_assert(inEnumOrder(), "kRows must list every reason in the enum's order");

const Row& row(Reason reason) { return kRows[static_cast<std::size_t>(reason)]; }

}  // namespace

std::string Text(Reason reason, std::string_view tokenField) {
  if (reason == Reason::kMultipleAuthorization) return fmt::format("Multiple {} headers", tokenField);
  return std::string(row(reason).text);
}

std::string_view Label(Reason reason) { return row(reason).label; }

std::string RefusalBody(Reason reason, std::string_view tokenField) {
  return fmt::format("sealpost: unable to verify request: {}", Text(reason, tokenField));
}

}  // namespace sealpost::jwt::verifier
