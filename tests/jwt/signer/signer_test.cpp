#include "jwt/signer/signer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "jose/jwt.h"
#include "jose/rsa.h"
#include "jwt/privatekey/privatekey.h"
#include "metrics/registry.h"
#include "ostrel/pipeline/ctx.h"
#include "support/body_text.h"
#include "support/testkey.h"

namespace sealpost::jwt::signer {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using handler::Clock;
using handler::SystemClock;

constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

using support::TestKey;

// A clock that answers the given instants in turn, repeating the last.
Clock Readings(std::vector<TimePoint> instants) {
  auto next = std::make_shared<std::size_t>(0);
  return [instants = std::move(instants), next] {
    std::size_t i = std::min(*next, instants.size() - 1);
    ++*next;
    return instants[i];
  };
}

TimePoint At(std::chrono::nanoseconds sinceEpoch) { return TimePoint(sinceEpoch); }

ostrel::RequestPtr NewRequest(const std::string& text) {
  auto request = std::make_shared<ostrel::Request>();
  auto parsed = url::Url::Parse(text);
  EXPECT_TRUE(parsed) << text;
  request->url = *parsed;
  return request;
}

jose::JWT TokenOf(const ostrel::Request& request, std::size_t index = 0) {
  auto values = request.header.Values("Authorization");
  EXPECT_GT(values.size(), index);
  EXPECT_TRUE(values.at(index).starts_with("Bearer "));
  auto token = jose::ParseJWT(values.at(index).substr(7));
  EXPECT_TRUE(token) << (token ? "" : token.error().message());
  return *token;
}

TEST(GenerateNonceTest, LengthAndAlphabet) {
  for (std::int64_t n : {0, 1, 9, 10, 11, 32, 100}) {
    SCOPED_TRACE(n);
    std::string nonce = generateNonce(n);
    ASSERT_EQ(nonce.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(nonce.find_first_not_of(kAlphabet), std::string::npos);
  }
  EXPECT_EQ(generateNonce(-5), "");
}

TEST(GenerateNonceTest, NoncesDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(generateNonce(32));
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GenerateNonceTest, EveryPositionUsesTheWholeAlphabet) {
  // A position stuck on part of the alphabet would show a draw consumed wrongly.
  std::vector<std::set<char>> perPosition(21);
  for (int i = 0; i < 4000; ++i) {
    std::string nonce = generateNonce(21);
    for (std::size_t p = 0; p < nonce.size(); ++p) perPosition[p].insert(nonce[p]);
  }
  for (std::size_t p = 0; p < perPosition.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(perPosition[p].size(), 64u);
  }
}

TEST(SignTest, WritesTheSixClaimsAndTheHeader) {
  config::SignerParams params;
  params.issuer = "svc-a";
  params.nonce_length = 12;
  auto request = NewRequest("http://h:8080/x?y=1");
  auto now = At(1'700'000'000'250'000'000ns);
  ASSERT_TRUE(Sign(*request, TestKey(), params, Readings({now})));

  jose::JWT token = TokenOf(*request);
  EXPECT_EQ(token.header.at("alg"), "RS256");
  EXPECT_EQ(token.header.at("typ"), "JWT");
  EXPECT_EQ(token.header.at("kid"), TestKey().ID());
  EXPECT_TRUE(TestKey().Signer()->Verify(token.signature, token.Data()));

  auto claims = token.Claims();
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Values().size(), 6u);
  EXPECT_EQ(**claims->StringClaim("iss"), "svc-a");
  EXPECT_EQ(**claims->StringClaim("aud"), "http://h:8080");
  EXPECT_EQ(**claims->Int64Claim("iat"), 1'700'000'000);
  EXPECT_EQ(**claims->Int64Claim("nbf"), 1'700'000'000 - 60);
  EXPECT_EQ(**claims->Int64Claim("exp"), 1'700'000'000 + 300);
  EXPECT_EQ((**claims->StringClaim("jti")).size(), 12u);
}

TEST(SignTest, Audience) {
  struct Case {
    std::string name, url, want;
  } cases[] = {
      {"with port", "http://h:8080/x", "http://h:8080"},
      {"without port", "http://h/x/y?q=1", "http://h"},
      {"intercepted https keeps 443", "https://h:443/p", "https://h:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest(c.url);
    ASSERT_TRUE(Sign(*request, TestKey(), {}, SystemClock()));
    EXPECT_EQ(**TokenOf(*request).Claims()->StringClaim("aud"), c.want);
  }
}

TEST(SignTest, ClockReadingsAcrossASecondBoundary) {
  // iat, nbf and exp each read the clock: a second boundary between the
  // readings shows in the differences.
  auto request = NewRequest("http://h/");
  auto clock = Readings({At(999'999'999'999ns), At(1000s), At(1000s)});
  ASSERT_TRUE(Sign(*request, TestKey(), {}, clock));
  auto claims = *TokenOf(*request).Claims();
  EXPECT_EQ(**claims.Int64Claim("iat"), 999);
  EXPECT_EQ(**claims.Int64Claim("nbf"), 940);
  EXPECT_EQ(**claims.Int64Claim("exp"), 1300);
}

TEST(SignTest, BeforeTheEpochRoundsTowardThePast) {
  auto request = NewRequest("http://h/");
  config::SignerParams params;
  params.max_skew = 0s;
  params.expiration_time = 0s;
  ASSERT_TRUE(Sign(*request, TestKey(), params, Readings({At(-1500ms)})));
  EXPECT_EQ(**TokenOf(*request).Claims()->Int64Claim("iat"), -2);
}

TEST(SignTest, AddsAfterAnExistingAuthorization) {
  auto request = NewRequest("http://h/");
  request->header.Add("Authorization", "Basic dXNlcjpwYXNz");
  ASSERT_TRUE(Sign(*request, TestKey(), {}, SystemClock()));
  auto values = request->header.Values("Authorization");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "Basic dXNlcjpwYXNz");
  TokenOf(*request, 1);
}

// With a field of its own the token replaces whatever the client put there,
// in any letter case and however many, and leaves Authorization alone; named
// Authorization in another letter case, the field is the default one.
TEST(SignTest, AFieldOfItsOwnHoldsTheTokenAlone) {
  struct Case {
    std::string name, field;
    std::vector<std::pair<std::string, std::string>> client;
    std::size_t tokenValues, authorizationValues;
  } cases[] = {
      {"another field", "X-Service-Token", {{"Authorization", "Basic dXNlcjpwYXNz"}}, 1, 1},
      {"the client's values replaced", "X-Service-Token",
       {{"x-service-token", "Bearer forged"}, {"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Service-Token", "b"}},
       1, 1},
      {"the default in other letters", "authorization", {{"Authorization", "Basic dXNlcjpwYXNz"}}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest("http://h/");
    for (const auto& [name, value] : c.client) request->header.Add(name, value);
    ASSERT_TRUE(Sign(*request, TestKey(), {}, SystemClock(), c.field));
    auto values = request->header.Values(c.field);
    ASSERT_EQ(values.size(), c.tokenValues);
    ASSERT_TRUE(values.back().starts_with("Bearer "));
    EXPECT_TRUE(jose::ParseJWT(values.back().substr(7)));
    auto authorization = request->header.Values("Authorization");
    ASSERT_EQ(authorization.size(), c.authorizationValues);
    EXPECT_EQ(authorization.front(), "Basic dXNlcjpwYXNz");
  }
}

TEST(SignTest, EmptyNonceLength) {
  auto request = NewRequest("http://h/");
  config::SignerParams params;
  params.nonce_length = 0;
  ASSERT_TRUE(Sign(*request, TestKey(), params, SystemClock()));
  EXPECT_EQ(**TokenOf(*request).Claims()->StringClaim("jti"), "");
}

// A provider that hands out the test key, or fails as told.
class FakeProvider : public privatekey::PrivateKey {
 public:
  explicit FakeProvider(bool fail) : fail_(fail) {}
  Result<key::PrivateKeyPtr> GetPrivateKey() override {
    if (fail_) return Failf("No key is yet active");
    return key::PrivateKeyPtr(&TestKey(), [](const key::PrivateKey*) {});
  }
  stop::Done Stop() override {
    stopped = true;
    return stop::AlreadyDone();
  }
  static inline std::atomic<bool> stopped = false;

 private:
  bool fail_;
};

void RegisterFakes() {
  static bool registered = [] {
    privatekey::Register("signer-test-good", [](const config::RegistrableComponentConfig&,
                                                const config::SignerParams&)
                                                 -> Result<privatekey::PrivateKeyPtr> {
      return std::make_unique<FakeProvider>(false);
    });
    privatekey::Register("signer-test-failing", [](const config::RegistrableComponentConfig&,
                                                   const config::SignerParams&)
                                                    -> Result<privatekey::PrivateKeyPtr> {
      return std::make_unique<FakeProvider>(true);
    });
    privatekey::Register("signer-test-broken", [](const config::RegistrableComponentConfig&,
                                                  const config::SignerParams&)
                                                   -> Result<privatekey::PrivateKeyPtr> {
      return Failf("cannot read key");
    });
    return true;
  }();
  (void)registered;
}

config::SignerConfig ConfigOf(std::string type) {
  config::SignerConfig cfg;
  cfg.private_key.type = std::move(type);
  return cfg;
}

TEST(NewJWTSignerHandlerTest, CreationFailures) {
  RegisterFakes();
  struct Case {
    std::string name, type, want;
  } cases[] = {
      {"no provider", "", "no private key provider specified"},
      {"provider fails", "signer-test-broken", "cannot read key"},
      {"unknown provider", "nosuch", "server: unknown Constructor \"nosuch\" (forgotten import?); known: signer-test-broken, "
       "signer-test-failing, signer-test-good"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = NewJWTSignerHandler(ConfigOf(c.type));
    ASSERT_FALSE(handler);
    EXPECT_EQ(handler.error().message(), c.want);
  }
}

// A token_header the engine would drop or rewrite, or no field name at all,
// stops the start: tokens would never arrive.
TEST(NewJWTSignerHandlerTest, ATokenHeaderThatCannotCarryATokenIsRefused) {
  RegisterFakes();
  struct Case {
    std::string field, want;  // want empty: accepted
  } cases[] = {
      {"X-Service-Token", ""},
      {"authorization", ""},
      {"", "token_header: \"\" is not a valid header field name"},
      {"X Token", "token_header: \"X Token\" is not a valid header field name"},
      {":authorization", "token_header: \":authorization\" is a pseudo-header field"},
      {"Proxy-Authorization", "token_header: \"Proxy-Authorization\" is a hop-by-hop or framing field"},
      {"connection", "token_header: \"connection\" is a hop-by-hop or framing field"},
      {"Host", "token_header: \"Host\" is a hop-by-hop or framing field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto cfg = ConfigOf("signer-test-good");
    cfg.token_header = c.field;
    auto handler = NewJWTSignerHandler(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(handler) << handler.error().message();
    } else {
      ASSERT_FALSE(handler);
      EXPECT_EQ(handler.error().message(), c.want);
    }
  }
}

TEST(NewJWTSignerHandlerTest, SignsAndForwards) {
  RegisterFakes();
  auto handler = NewJWTSignerHandler(ConfigOf("signer-test-good"));
  ASSERT_TRUE(handler);
  auto request = NewRequest("http://h:81/x");
  ostrel::ProxyCtx ctx(nullptr, request, 1);
  auto result = (**handler)(request, ctx);
  EXPECT_EQ(result.response, nullptr);
  EXPECT_EQ(result.request, request);
  EXPECT_EQ(**TokenOf(*request).Claims()->StringClaim("iss"), "sealpost");

  FakeProvider::stopped = false;
  EXPECT_TRUE((*handler)->Stop().IsClosed());
  EXPECT_TRUE(FakeProvider::stopped);
}

TEST(NewJWTSignerHandlerTest, SignsIntoTheConfiguredField) {
  RegisterFakes();
  auto cfg = ConfigOf("signer-test-good");
  cfg.token_header = "X-Service-Token";
  auto handler = NewJWTSignerHandler(cfg);
  ASSERT_TRUE(handler);
  auto request = NewRequest("http://h:81/x");
  request->header.Add("Authorization", "Basic dXNlcjpwYXNz");
  request->header.Add("X-Service-Token", "Bearer forged");
  ostrel::ProxyCtx ctx(nullptr, request, 1);
  EXPECT_EQ((**handler)(request, ctx).response, nullptr);
  EXPECT_EQ(request->header.Values("Authorization"), std::vector<std::string>{"Basic dXNlcjpwYXNz"});
  auto values = request->header.Values("X-Service-Token");
  ASSERT_EQ(values.size(), 1u);
  auto token = jose::ParseJWT(values[0].substr(std::string_view("Bearer ").size()));
  ASSERT_TRUE(token);
  EXPECT_EQ(**token->Claims()->StringClaim("aud"), "http://h:81");
}

TEST(NewJWTSignerHandlerTest, ProviderErrorAnswers502) {
  RegisterFakes();
  auto handler = NewJWTSignerHandler(ConfigOf("signer-test-failing"));
  ASSERT_TRUE(handler);
  auto request = NewRequest("http://h/x");
  ostrel::ProxyCtx ctx(nullptr, request, 1);
  auto result = (**handler)(request, ctx);
  ASSERT_NE(result.response, nullptr);
  EXPECT_EQ(result.response->status_code, 502);
  EXPECT_EQ(result.response->header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(support::BodyText(result.response->body),
            "sealpost: unable to sign request: No key is yet active");
  EXPECT_FALSE(request->header.Has("Authorization"));
}

// The value of one series of sealpost_signer_requests_total in the
// process's registry, 0 before its first registration.
std::uint64_t SignerOutcome(std::string_view label) {
  const std::string scraped = metrics::Default().Scrape();
  const std::string series = fmt::format("sealpost_signer_requests_total{{outcome=\"{}\"}} ", label);
  const std::size_t at = scraped.find(series);
  return at == std::string::npos ? 0 : std::stoull(scraped.substr(at + series.size()));
}

TEST(NewJWTSignerHandlerTest, EachOutcomeIsCountedUnderItsLabel) {
  struct Case {
    Reason reason;
    std::string_view label;
  } cases[] = {
      {Reason::kNoActiveKey, "no_active_key"},
      {Reason::kSigningFailed, "error"},
  };
  ASSERT_EQ(std::size(cases), kReasonCount);
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_EQ(cases[i].reason, static_cast<Reason>(i));
    EXPECT_EQ(Label(cases[i].reason), cases[i].label);
  }

  RegisterFakes();
  metrics::SetEnabled(true);
  auto failing = NewJWTSignerHandler(ConfigOf("signer-test-failing"));
  auto good = NewJWTSignerHandler(ConfigOf("signer-test-good"));
  metrics::SetEnabled(false);
  ASSERT_TRUE(failing);
  ASSERT_TRUE(good);
  const std::uint64_t noKey = SignerOutcome("no_active_key"), error = SignerOutcome("error"),
                      signed_ = SignerOutcome("signed");
  for (auto* handler : {&**failing, &**good, &**good}) {
    auto request = NewRequest("http://h/x");
    ostrel::ProxyCtx ctx(nullptr, request, 1);
    (*handler)(request, ctx);
  }
  EXPECT_EQ(SignerOutcome("no_active_key"), noKey + 1);
  EXPECT_EQ(SignerOutcome("signed"), signed_ + 2);
  EXPECT_EQ(SignerOutcome("error"), error);
}

}  // namespace
}  // namespace sealpost::jwt::signer
