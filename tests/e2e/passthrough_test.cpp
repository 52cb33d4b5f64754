// What a client sends arrives as it sent it: request-targets byte for byte
// (paths beginning with "//", UTF-8 sent raw), and a service's own
// Authorization beside the token when token_header names another field.
// The real binary between curl or a raw socket and an upstream that records
// every request it receives.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures.h"
#include "harness.h"
#include "support/tunnelclient.h"
#include "support/upstream.h"

namespace sealpost::e2e {
namespace {

using testsupport::TunnelClient;

// Signer and verifier in front of a recording upstream; extra goes into both
// the signer's and the verifier's block.
class PassthroughTest : public ::testing::Test {
 protected:
  void Start(const std::string& name, const std::string& extra = "") {
    std::string signer = SignerSection(signerPort_);
    std::string verifier =
        VerifierSection(fmt::format("127.0.0.1:{}", verifierPort_), upstream_.Url(), audience_);
    signer.replace(signer.find("      issuer: client\n"), 0, extra);
    verifier.replace(verifier.find("      upstream: "), 0, extra);
    sealpost_ = std::make_unique<Sealpost>(dir_, name, Config(signer, verifier),
                                           std::vector<int>{signerPort_, verifierPort_});
  }

  // One request written as given to port, answered on a connection of its own.
  Answer Raw(int port, const std::string& head) {
    TunnelClient client(port, "", 10000, false);
    EXPECT_TRUE(client.connected()) << client.error();
    EXPECT_TRUE(client.Send(head));
    return ReadAnswer(client);
  }

  // The target of the last request the upstream received.
  std::string LastTarget() const {
    auto requests = upstream_.Requests();
    return requests.empty() ? "(none)" : requests.back().target;
  }

  TempDir dir_;
  support::Upstream upstream_;
  std::unique_ptr<Sealpost> sealpost_;
  const int signerPort_ = FreePort();
  const int verifierPort_ = FreePort();
  const std::string audience_ = "http://127.0.0.1:" + std::to_string(verifierPort_);
};

// In origin form a target is a path, "//" at its start included, and what
// the client sent raw is not escaped again: straight to the verifier and
// through the signer, every target reaches the upstream as it was written.
TEST_F(PassthroughTest, TargetsReachTheUpstreamByteForByte) {
  Start("targets");
  const std::string targets[] = {
      "//double//slash",
      "//index.html",
      "/caf\xC3\xA9/\xE2\x82\xAC?q=\xC3\xA9",
      "//\xC3\xA9t\xC3\xA9//x",
      "/a|b{c}^\\d",
      "/caf%c3%a9//x%2Fy?q=%20",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string host = fmt::format("127.0.0.1:{}", verifierPort_);
    Answer direct = Raw(verifierPort_, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n",
                                                   target, host, PythonToken(ClaimsFor(audience_))));
    EXPECT_EQ(direct.status, 200) << direct.head << direct.body;
    EXPECT_EQ(LastTarget(), target);

    Answer signed_ = Raw(signerPort_, fmt::format("GET http://{}{} HTTP/1.1\r\nHost: {}\r\n\r\n", host, target, host));
    EXPECT_EQ(signed_.status, 200) << signed_.head << signed_.body;
    EXPECT_EQ(LastTarget(), target);
  }
  // The Host field stays the client's: "//index.html" names no host.
  for (const auto& received : upstream_.Requests()) {
    EXPECT_EQ(received.header("Host"), fmt::format("127.0.0.1:{}", verifierPort_)) << received.target;
  }

  // curl through the signer, as a user would.
  for (const std::string path : {"//double//slash", "//index.html"}) {
    SCOPED_TRACE(path);
    Http http = Curl({"--proxy", fmt::format("http://127.0.0.1:{}", signerPort_), audience_ + path});
    EXPECT_EQ(http.status, 200) << http.body;
    EXPECT_EQ(LastTarget(), path);
  }
}

// token_header moves the token out of the service's way: the service's own
// Basic credentials arrive untouched beside exactly one token, a value the
// client put in the token's field is replaced, and more than one of the
// field is refused by its name.
TEST_F(PassthroughTest, TokenHeaderLeavesAuthorizationToTheService) {
  Start("tokenheader", "      token_header: X-Service-Token\n");
  const std::string proxy = fmt::format("http://127.0.0.1:{}", signerPort_);
  for (const bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "with a value of the client's in the field" : "basic credentials only");
    std::vector<std::string> args = {"--proxy", proxy, "-u", "user:pw"};
    if (forged) args.insert(args.end(), {"-H", "X-Service-Token: Bearer forged"});
    args.push_back(audience_ + "/orders");
    Http http = Curl(args);
    ASSERT_EQ(http.status, 200) << http.body;
    const auto received = upstream_.Requests().back();
    EXPECT_EQ(received.values("Authorization"), std::vector<std::string>{"Basic dXNlcjpwdw=="});
    const auto tokens = received.values("X-Service-Token");
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].starts_with("Bearer ey")) << tokens[0];
  }

  const std::string host = fmt::format("127.0.0.1:{}", verifierPort_);
  const struct {
    std::string name;
    std::string fields;
    std::string body;
  } refusals[] = {
      {"two of the field",
       fmt::format("X-Service-Token: Bearer {}\r\nx-service-token: Bearer {}\r\n", PythonToken(ClaimsFor(audience_)),
                   PythonToken(ClaimsFor(audience_))),
       "sealpost: unable to verify request: Multiple X-Service-Token headers"},
      {"the field and its spelling with underscores",
       fmt::format("X-Service-Token: Bearer {}\r\nX_Service_Token: Bearer forged\r\n",
                   PythonToken(ClaimsFor(audience_))),
       "sealpost: unable to verify request: Multiple X-Service-Token headers"},
      {"a token in Authorization",
       fmt::format("Authorization: Bearer {}\r\n", PythonToken(ClaimsFor(audience_))),
       "sealpost: unable to verify request: No JWT found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Answer answer = Raw(verifierPort_, fmt::format("GET /orders HTTP/1.1\r\nHost: {}\r\n{}\r\n", host, c.fields));
    EXPECT_EQ(answer.status, 403) << answer.head;
    EXPECT_EQ(answer.body, c.body);
  }
}

// Without token_header the token goes in Authorization, added beside any the
// client sent, which the verifier then refuses as two.
TEST_F(PassthroughTest, TheDefaultFieldIsAuthorization) {
  Start("default");
  const std::string proxy = fmt::format("http://127.0.0.1:{}", signerPort_);
  Http plain = Curl({"--proxy", proxy, audience_ + "/orders"});
  ASSERT_EQ(plain.status, 200) << plain.body;
  const auto values = upstream_.Requests().back().values("Authorization");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].starts_with("Bearer ey")) << values[0];

  Http basic = Curl({"--proxy", proxy, "-u", "user:pw", audience_ + "/orders"});
  EXPECT_EQ(basic.status, 403);
  EXPECT_EQ(basic.body, "sealpost: unable to verify request: Multiple Authorization headers");
}

}  // namespace
}  // namespace sealpost::e2e
