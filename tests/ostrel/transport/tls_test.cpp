// The transport over TLS: the roots it trusts, the bodies it sends.

#include "ostrel/transport/transport.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

TEST(TransportTest, TrustsOnlyTheGivenRootsAndChecksTheName) {
  auto ca = TestCA::Make("Transport Test CA", KeyKind::ECP256);
  auto other_ca = TestCA::Make("Some Other CA", KeyKind::ECP256);
  auto leaf = ca.Issue({"localhost", "127.0.0.1"});
  auto other_name = ca.Issue({"other.test"});
  TestUpstream good(EchoTarget(), TestUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  TestUpstream misnamed(EchoTarget(), TestUpstream::Tls{other_name.cert_pem, other_name.key_pem});

  auto trusting = [](const std::string& pem) {
    Options options;
    options.tls = *NewTlsConfig({pem});
    return options;
  };
  struct Case {
    std::string name;
    Options options;
    std::string url;
    std::string want_error;  // empty: success
  };
  std::vector<Case> cases = {
      {"address", trusting(ca.cert_pem()), fmt::format("https://127.0.0.1:{}/a", good.Port()), ""},
      {"name", trusting(ca.cert_pem()), fmt::format("https://localhost:{}/a", good.Port()), ""},
      {"other root", trusting(other_ca.cert_pem()), fmt::format("https://127.0.0.1:{}/a", good.Port()),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"system roots", {}, fmt::format("https://127.0.0.1:{}/a", good.Port()),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"no roots at all", trusting("no certificate here"), fmt::format("https://127.0.0.1:{}/a", good.Port()),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {"wrong name", trusting(ca.cert_pem()), fmt::format("https://127.0.0.1:{}/a", misnamed.Port()),
       "tls: failed to verify certificate: x509: certificate is valid for other.test, not 127.0.0.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = Plain(c.options);
    auto got = RunAwaitable(Send(transport, NewRequest("GET", c.url)));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.body.has_value()) << got.response.error().message();
      EXPECT_EQ(*got.body, "GET /a");
    } else {
      ASSERT_FALSE(got.response.has_value());
      EXPECT_EQ(got.response.error().message(), c.want_error);
    }
  }
}

TEST(TransportTest, SendsRequestBodiesOverTlsInEitherFraming) {
  auto ca = TestCA::Make("Transport Test CA", KeyKind::ECP256);
  auto leaf = ca.Issue({"127.0.0.1"});
  TestUpstream upstream(
      [](UpstreamConn& conn) -> asio::awaitable<void> {
        while (auto request = co_await conn.ReadRequest()) {
          co_await conn.Write(Ok(fmt::format("{} {}", request->chunked ? "chunked" : "length", request->body)));
        }
      },
      TestUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  Options options;
  options.tls = *NewTlsConfig({ca.cert_pem()});
  auto transport = Plain(options);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  for (std::int64_t length : {static_cast<std::int64_t>(text.size()), std::int64_t{-1}}) {
    SCOPED_TRACE(length);
    auto request = NewRequest("POST", fmt::format("https://127.0.0.1:{}/", upstream.Port()));
    request->content_length = length;
    request->body = std::make_shared<PieceBody>(text, 5000);
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
    EXPECT_EQ(*got.body, (length < 0 ? "chunked " : "length ") + text);
  }
  EXPECT_EQ(upstream.Connections(), 1);
}

}  // namespace
}  // namespace sealpost::ostrel::transport
