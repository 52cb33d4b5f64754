#include "jwt/verifier/outcomes.h"

#include <string>

namespace sealpost::jwt::verifier {
namespace {

constexpr std::string_view kName = "sealpost_verifier_requests_total";
constexpr std::string_view kHelp = "Requests seen by the verifier proxy, by outcome.";

metrics::Counter outcome(metrics::Registry& registry, std::string_view label) {
  return registry.NewCounter(kName, kHelp, {{"outcome", std::string(label)}});
}

}  // namespace

Outcomes::Outcomes(metrics::Registry& registry)
    : accepted_(outcome(registry, "accepted")) {
  // Every series exists from the start, so a rate over a first refusal works.
  for (std::size_t i = 0; i < kReasonCount; ++i) refused_[i] = outcome(registry, Label(static_cast<Reason>(i)));
  claims_ = outcome(registry, "claims");
  unauthenticated_ = outcome(registry, "unauthenticated_path");
  // Every refusal has a reason of its own, so nothing counts here; the
  // series stays exposed, at 0, for the dashboards and alerts that read it.
  outcome(registry, "other");
}

}  // namespace sealpost::jwt::verifier
