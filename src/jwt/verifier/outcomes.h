#pragma once
// Outcomes: the verifier's requests counted by outcome
// (sealpost_verifier_requests_total): "accepted", "unauthenticated_path",
// "claims", or the label of the refusal's reason.
//
//   Outcomes outcomes(metrics::Default());
//   verified ? outcomes.Accepted() : outcomes.Refused(verified.error());

#include <array>

#include "jwt/verifier/refusal.h"
#include "metrics/registry.h"

namespace sealpost::jwt::verifier {

class Outcomes {
 public:
  explicit Outcomes(metrics::Registry& registry);

  void Accepted() const { accepted_.Inc(); }
  // A refusal of VerifyAsync.
  void Refused(Reason reason) const { refused_[static_cast<std::size_t>(reason)].Inc(); }
  // A refusal of one of the claims verifiers.
  void ClaimsRefused() const { claims_.Inc(); }
  // A request to an unauthenticated path, forwarded without a token check.
  void UnauthenticatedPath() const { unauthenticated_.Inc(); }

 private:
  metrics::Counter accepted_;
  metrics::Counter claims_;
  metrics::Counter unauthenticated_;
  // By reason; reasons that share a label share its series.
  std::array<metrics::Counter, kReasonCount> refused_;
};

}  // namespace sealpost::jwt::verifier
