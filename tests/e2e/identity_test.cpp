// The verifier tells the service who called (forward_claims, forward_token)
// and lets chosen paths through without a token (unauthenticated_paths):
// the real binary between curl and the example upstream, which answers with
// every field it received.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "harness.h"

namespace sealpost::e2e {
namespace {

using nlohmann::json;

const std::string kClaimFields = R"(      forward_claims:
        sub: X-Sealpost-Subject
        iss: X-Sealpost-Issuer
        n: X-Number
        f: X-Fraction
        roles: X-Roles
        ctx: X-Context
        big: X-Big
        ctl: X-Control
      unauthenticated_paths: [/healthz, /static/*, OPTIONS /api/*]
)";

// Every value of the field the upstream received, in any letter case.
std::vector<std::string> Received(const json& seen, std::string name) {
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> values;
  for (const auto& field : seen["headers"]) {
    std::string received = field[0];
    std::ranges::transform(received, received.begin(), [](unsigned char c) { return std::tolower(c); });
    if (received == name) values.push_back(field[1]);
  }
  return values;
}

using Values = std::vector<std::string>;

class IdentityTest : public ::testing::Test {
 protected:
  void Start(const std::string& name, const std::string& extra = "") {
    upstream_ = std::make_unique<Upstream>(dir_);
    sealpost_ = std::make_unique<Sealpost>(
        dir_, name,
        Config(kNoSigner, VerifierSection(fmt::format("127.0.0.1:{}", port_), upstream_->url(), audience_),
               kClaimFields + extra) +
            AdminSection(adminPort_),
        std::vector<int>{port_, adminPort_});
  }

  // curl to the verifier with the given arguments before the URL.
  Http Call(std::vector<std::string> args, const std::string& path = "/who") {
    args.push_back(audience_ + path);
    return Curl(args);
  }
  std::string Bearer(const json& claims) { return "Authorization: Bearer " + PythonToken(claims); }
  json Claims() const { return ClaimsFor(audience_); }

  TempDir dir_;
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<Sealpost> sealpost_;
  const int port_ = FreePort();
  const int adminPort_ = FreePort();
  const std::string audience_ = "http://127.0.0.1:" + std::to_string(port_);
};

TEST_F(IdentityTest, ASpoofedSubjectNeverReachesTheService) {
  Start("spoof");
  auto alice = [this] {
    json claims = Claims();
    claims["sub"] = "alice";
    return claims;
  };
  const std::vector<std::string> spoof = {"-H", "X-Sealpost-Subject: mallory"};
  // "_" for "-" too: CGI-style services read both as one name.
  const std::vector<std::string> twice = {"-H", "X-Sealpost-Subject: mallory", "-H", "x-sealpost-subject: mallory2",
                                          "-H", "X-SEALPOST-ISSUER: mallory3", "-H", "X_Sealpost_Subject: mallory4"};
  const std::vector<std::string> hopByHop = {"-H", "Connection: X-Sealpost-Subject", "-H",
                                             "X-Sealpost-Subject: mallory"};
  // The client really sends them all: straight to the upstream, each arrives.
  std::vector<std::string> direct = twice;
  direct.push_back(upstream_->url() + "/direct");
  json sent = Seen(Curl(direct));
  EXPECT_EQ(Received(sent, "X-Sealpost-Subject"), (Values{"mallory", "mallory2"}));
  EXPECT_EQ(Received(sent, "X_Sealpost_Subject"), (Values{"mallory4"}));

  struct Case {
    std::string name;
    std::vector<std::string> fields;
    json claims;  // null: no token
    std::string path;
    Values subject, issuer;
  } cases[] = {
      {"with a token", spoof, alice(), "/who", {"alice"}, {"client"}},
      {"duplicated and in other letter case", twice, alice(), "/who", {"alice"}, {"client"}},
      {"named in Connection", hopByHop, alice(), "/who", {"alice"}, {"client"}},
      {"a token without the claim", twice, Claims(), "/who", {}, {"client"}},
      {"without a token, on an unauthenticated path", twice, nullptr, "/healthz", {}, {}},
      {"named in Connection, on an unauthenticated path", hopByHop, nullptr, "/static/x.js", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.fields;
    if (!c.claims.is_null()) args.insert(args.end(), {"-H", Bearer(c.claims)});
    json seen = Seen(Call(args, c.path));
    EXPECT_EQ(Received(seen, "X-Sealpost-Subject"), c.subject) << seen.dump();
    EXPECT_EQ(Received(seen, "X-Sealpost-Issuer"), c.issuer) << seen.dump();
    EXPECT_EQ(Received(seen, "X_Sealpost_Subject"), Values{}) << seen.dump();
  }
}

TEST_F(IdentityTest, ClaimsOtherThanTextGoInCompactJson) {
  Start("values");
  json claims = Claims();
  claims["sub"] = "alice";
  claims["n"] = 42;
  claims["f"] = 1.5;
  claims["roles"] = json::array({"admin", 2});
  claims["ctx"] = {{"tenant", "t1"}, {"level", 3}};
  claims["big"] = std::string(9000, 'b');
  claims["ctl"] = "a\x01" "b";
  json seen = Seen(Call({"-H", Bearer(claims)}));
  EXPECT_EQ(Received(seen, "X-Sealpost-Subject"), Values{"alice"});
  EXPECT_EQ(Received(seen, "X-Number"), Values{"42"});
  EXPECT_EQ(Received(seen, "X-Fraction"), Values{"1.5"});
  EXPECT_EQ(Received(seen, "X-Roles"), Values{R"(["admin",2])"});
  EXPECT_EQ(Received(seen, "X-Context"), Values{R"({"level":3,"tenant":"t1"})"});
  EXPECT_EQ(Received(seen, "X-Big"), Values{});
  EXPECT_EQ(Received(seen, "X-Control"), Values{});
  // By default the token goes along.
  EXPECT_TRUE(seen["authorization"].get<std::string>().starts_with("Bearer ")) << seen.dump();
}

TEST_F(IdentityTest, WithoutForwardTokenTheServiceSeesOnlyTheClaims) {
  Start("notoken", "      forward_token: false\n");
  json claims = Claims();
  claims["sub"] = "alice";
  json seen = Seen(Call({"-H", Bearer(claims)}));
  EXPECT_EQ(Received(seen, "Authorization"), Values{}) << seen.dump();
  EXPECT_EQ(Received(seen, "X-Sealpost-Subject"), Values{"alice"});
  // Not on an unauthenticated path either: whatever the field holds there
  // was never checked.
  json open = Seen(Call({"-H", "Authorization: Basic dXNlcjpwdw=="}, "/healthz"));
  EXPECT_EQ(Received(open, "Authorization"), Values{}) << open.dump();
}

// Each target either reaches the service as a path it serves as the
// configured one, or is not forwarded: it needs a token, or (an absolute
// form) a reverse proxy refuses it whatever it carries.
TEST_F(IdentityTest, UnauthenticatedPathsResistEvasion) {
  Start("paths");
  const std::string absolute = audience_ + "/healthz";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    int status;
    std::string path;  // what the upstream received, when it answered
  } cases[] = {
      {"exact", "GET", "/healthz", 200, "/healthz"},
      {"query", "GET", "/healthz?x", 200, "/healthz?x"},
      {"escaped unreserved letter", "GET", "/%68ealthz", 200, "/%68ealthz"},
      {"absolute form", "GET", absolute, 500, ""},
      {"fragment", "GET", "/healthz#x", 200, "/healthz"},
      {"under a prefix", "GET", "/static/app.js", 200, "/static/app.js"},
      {"method entry", "OPTIONS", "/api/orders", 200, "/api/orders"},
      {"dot-dot after the path", "GET", "/healthz/../admin", 403, ""},
      {"escaped dot-dot", "GET", "/%2e%2e/admin", 403, ""},
      {"escaped dot-dot under a prefix", "GET", "/static/%2e%2e/admin", 403, ""},
      {"dot-dot with a parameter under a prefix", "GET", "/static/..;/admin", 403, ""},
      {"double slash", "GET", "//healthz", 403, ""},
      {"escaped slashes", "GET", "/healthz%2F..%2Fadmin", 403, ""},
      {"escaped slash under a prefix", "GET", "/static/..%2Fadmin", 403, ""},
      {"other letter case", "GET", "/HEALTHZ", 403, ""},
      {"parameter", "GET", "/healthz;x", 403, ""},
      {"trailing slash", "GET", "/healthz/", 403, ""},
      {"absolute form with dot-dot", "GET", "http://elsewhere/healthz/../admin", 500, ""},
      {"fragment hiding the path", "GET", "/admin#/healthz", 403, ""},
      {"the prefix's own name", "GET", "/static", 403, ""},
      {"other method", "GET", "/api/orders", 403, ""},
  };
  int open = 0, refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http http = Curl({"-X", c.method, "--request-target", c.target, audience_ + "/"});
    EXPECT_EQ(http.status, c.status) << http.body;
    if (c.status == 200) {
      ++open;
      json seen = Seen(http);
      EXPECT_EQ(seen["path"], c.path);
      EXPECT_EQ(seen["method"], c.method);
    } else if (c.status == 403) {
      ++refused;
      EXPECT_EQ(http.body, "sealpost: unable to verify request: No JWT found");
    } else {
      EXPECT_EQ(http.body, "This is a reverse proxy server. Does not respond to proxy requests.\n");
    }
  }

  // Nothing is recorded for an unauthenticated path: a token sent there
  // twice is still fresh where a token is needed.
  const std::string token = Bearer(Claims());
  EXPECT_EQ(Call({"-H", token}, "/healthz").status, 200);
  EXPECT_EQ(Call({"-H", token}, "/healthz").status, 200);
  open += 2;
  EXPECT_EQ(Call({"-H", token}, "/admin").status, 200);

  auto samples = Samples(Curl({fmt::format("http://127.0.0.1:{}/metrics", adminPort_)}).body);
  EXPECT_EQ(samples["sealpost_verifier_requests_total{outcome=\"unauthenticated_path\"}"], std::to_string(open));
  EXPECT_EQ(samples["sealpost_verifier_requests_total{outcome=\"no_token\"}"], std::to_string(refused));
  EXPECT_EQ(samples["sealpost_verifier_requests_total{outcome=\"accepted\"}"], "1");
}

}  // namespace
}  // namespace sealpost::e2e
