#pragma once
// Outcomes: the verifier's requests counted by outcome
// (sealpost_verifier_requests_total): "accepted", "unauthenticated_path", or
// the reason of the refusal. The reason is told from the refusal's text,
// which costs a few comparisons on refused requests only.
//
//   Outcomes outcomes(metrics::Default());
//   verified ? outcomes.Accepted() : outcomes.Refused(verified.error());

#include <array>
#include <string_view>

#include "error/error.h"
#include "metrics/registry.h"

namespace sealpost::jwt::verifier {

class Outcomes {
 public:
  explicit Outcomes(metrics::Registry& registry);

  void Accepted() const { accepted_.Inc(); }
  // A refusal of VerifyAsync.
  void Refused(const Error& refusal) const;
  // A refusal of one of the claims verifiers.
  void ClaimsRefused() const { claims_.Inc(); }
  // A request to an unauthenticated path, forwarded without a token check.
  void UnauthenticatedPath() const { unauthenticated_.Inc(); }

  // The outcome label of a refusal of VerifyAsync; "other" for a text this
  // table does not know.
  static std::string_view Label(const Error& refusal);

 private:
  static constexpr std::size_t kReasonCount = 16;
  metrics::Counter accepted_;
  metrics::Counter claims_;
  metrics::Counter unauthenticated_;
  metrics::Counter other_;
  std::array<metrics::Counter, kReasonCount> refused_;
};

}  // namespace sealpost::jwt::verifier
