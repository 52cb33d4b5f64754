#include "jwt/verifier/outcomes.h"

namespace sealpost::jwt::verifier {
namespace {

struct Reason {
  std::string_view text;
  std::string_view label;
};

// The refusal texts of VerifyAsync. A missing jti and a replayed one share a
// text: both count as a replay.
constexpr std::array<Reason, 16> kReasonTexts = {{
    {"No JWT found", "no_token"},
    // Several Authorization fields give no one token either.
    {"Multiple Authorization headers", "no_token"},
    {"Could not parse JWT", "unparsable"},
    {"Could not parse JWT claims", "unparsable"},
    {"Missing 'kid' claim", "no_kid"},
    {"Missing or invalid 'iss' claim", "iss"},
    {"Missing or invalid 'aud' claim", "aud"},
    {"Missing or invalid 'exp' claim", "exp"},
    {"Invalid 'exp' claim (too long)", "exp_too_long"},
    {"Missing or invalid 'nbf' claim", "nbf"},
    {"Missing or invalid 'iat' claim", "iat"},
    {"Missing or invalid 'jti' claim", "jti_replay"},
    {"Could not find any matching public key", "key_not_found"},
    {"Unexpected key server error", "key_server_error"},
    {"Unexpected verifier initialization failure", "verifier_init"},
    {"Invalid JWT signature", "signature"},
}};

constexpr std::string_view kName = "sealpost_verifier_requests_total";
constexpr std::string_view kHelp = "Requests seen by the verifier proxy, by outcome.";

std::size_t reasonIndex(const Error& refusal) {
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i) {
    if (refusal.message() == kReasonTexts[i].text) return i;
  }
  return kReasonTexts.size();
}

metrics::Counter outcome(metrics::Registry& registry, std::string_view label) {
  return registry.NewCounter(kName, kHelp, {{"outcome", std::string(label)}});
}

}  // namespace

Outcomes::Outcomes(metrics::Registry& registry)
    : accepted_(outcome(registry, "accepted")) {
  // Every series exists from the start, so a rate over a first refusal works.
  for (std::size_t i = 0; i < kReasonTexts.size(); ++i) refused_[i] = outcome(registry, kReasonTexts[i].label);
  claims_ = outcome(registry, "claims");
  unauthenticated_ = outcome(registry, "unauthenticated_path");
  other_ = outcome(registry, "other");
}

void Outcomes::Refused(const Error& refusal) const {
  const std::size_t index = reasonIndex(refusal);
  (index < refused_.size() ? refused_[index] : other_).Inc();
}

std::string_view Outcomes::Label(const Error& refusal) {
  const std::size_t index = reasonIndex(refusal);
  return index < kReasonTexts.size() ? kReasonTexts[index].label : "other";
}

}  // namespace sealpost::jwt::verifier
