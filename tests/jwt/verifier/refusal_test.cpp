#include "jwt/verifier/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "jwt/verifier/outcomes.h"
#include "metrics/registry.h"

namespace sealpost::jwt::verifier {
namespace {

// Each reason's text (as the 403 body and the check trace give it) and the
// series it counts in; the row of every reason is here, so one added
// without its text or label fails.
TEST(ReasonTest, EveryReasonsTextAndOutcome) {
  struct Case {
    Reason reason;
    std::string_view text;
    std::string_view label;
  } cases[] = {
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
  };
  ASSERT_EQ(std::size(cases), kReasonCount);
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    ASSERT_EQ(c.reason, static_cast<Reason>(i));
    EXPECT_EQ(Text(c.reason), c.text);
    EXPECT_EQ(RefusalBody(c.reason), fmt::format("sealpost: unable to verify request: {}", c.text));
    EXPECT_EQ(Label(c.reason), c.label);

    // Counted in its own series, which existed before at 0 like every other.
    metrics::Registry registry;
    const Outcomes outcomes(registry);
    const std::string series = fmt::format("sealpost_verifier_requests_total{{outcome=\"{}\"}} ", c.label);
    EXPECT_THAT(registry.Scrape(), testing::HasSubstr(series + "0\n"));
    outcomes.Refused(c.reason);
    const std::string scraped = registry.Scrape();
    EXPECT_THAT(scraped, testing::HasSubstr(series + "1\n"));
    EXPECT_THAT(scraped, testing::HasSubstr("sealpost_verifier_requests_total{outcome=\"other\"} 0\n"));
  }
}

}  // namespace
}  // namespace sealpost::jwt::verifier
