#include "proxy/clienttransport.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "ostrel/http/body.h"
#include "tempdir.h"
#include "testca.h"
#include "transport_upstream.h"

namespace sealpost::proxy {
namespace {

namespace asio = boost::asio;
using testsupport::RunAwaitable;
using testsupport::KeyKind;
using testsupport::TestCA;
using testsupport::TestUpstream;
using testsupport::UpstreamConn;

class ClientTransportTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& text) { return dir_.Write(name, text); }

  support::TempDir dir_;
};

// A GET through the transport to the upstream: its body, or the error.
Result<std::string> Get(const ostrel::transport::TransportPtr& transport, const std::string& url) {
  return RunAwaitable([&]() -> asio::awaitable<Result<std::string>> {
    auto request = std::make_shared<ostrel::Request>();
    request->url = *url::Url::Parse(url);
    auto response = co_await transport->RoundTrip(request);
    if (!response) co_return Fail(response.error());
    std::string text;
    std::array<char, 1024> buffer;
    for (;;) {
      auto n = co_await (*response)->body->Read(buffer);
      if (!n) co_return Fail(n.error());
      if (*n == 0) break;
      text.append(buffer.data(), *n);
    }
    (void)(*response)->body->Close();
    co_return text;
  }());
}

TEST_F(ClientTransportTest, TrustsTheSystemRootsOrOnlyTheGivenCertificates) {
  auto ca = TestCA::Make("Signer Test CA", KeyKind::ECP256);
  auto leaf = ca.Issue({"127.0.0.1"});
  TestUpstream upstream(
      [](UpstreamConn& conn) -> asio::awaitable<void> {
        while (co_await conn.ReadRequest()) co_await conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      },
      TestUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  std::string url = fmt::format("https://127.0.0.1:{}/", upstream.Port());
  std::string unknown = "tls: failed to verify certificate: x509: certificate signed by unknown authority";

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string want;  // the body, or the error text
  };
  std::vector<Case> cases = {
      {"system roots", {}, unknown},
      {"the test CA", {File("ca.pem", ca.cert_pem())}, "ok"},
      {"the test CA among others",
       {File("other.pem", TestCA::Make("Other", KeyKind::ECP256).cert_pem()), File("bundle.pem", "junk\n" + ca.cert_pem())},
       "ok"},
      {"a file without certificates trusts nothing", {File("empty.pem", "nothing to see\n")}, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = setupClientTransport(c.paths);
    ASSERT_TRUE(transport.has_value()) << transport.error().message();
    auto got = Get(*transport, url);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST_F(ClientTransportTest, FailsOnAnUnreadableFile) {
  auto good = File("ca.pem", TestCA::Make("CA", KeyKind::ECP256).cert_pem());
  auto missing = (dir_.path() / "missing.pem").string();
  auto transport = setupClientTransport({good, missing});
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().message(),
            fmt::format("Could not load certificate '{}': open {}: no such file or directory", missing, missing));

  // A folder opens but cannot be read; it must not pass for a file without
  // certificates, which would silently trust nothing.
  const std::string folder = dir_.path().string();
  transport = setupClientTransport({folder});
  ASSERT_FALSE(transport.has_value());
  EXPECT_EQ(transport.error().message(),
            fmt::format("Could not load certificate '{}': read {}: is a directory", folder, folder));
}

TEST_F(ClientTransportTest, HasNoProxyAndTheConfiguredLimits) {
  config::ProxyLimits limits;
  limits.upstream_timeout = std::chrono::seconds(7);
  limits.idle_timeout = std::chrono::seconds(11);
  limits.dial_timeout = std::chrono::seconds(3);
  limits.upstream_idle_timeout = std::chrono::seconds(5);
  auto transport = setupClientTransport({}, limits);
  ASSERT_TRUE(transport.has_value());
  const auto& options = (*transport)->options();
  EXPECT_FALSE(options.proxy);
  EXPECT_FALSE((*transport)->HasDialOverride());
  EXPECT_EQ(options.dial_timeout, std::chrono::seconds(3));
  // A destination that accepts and says nothing is held to the answer's limit.
  EXPECT_EQ(options.tls_handshake_timeout, std::chrono::seconds(7));
  EXPECT_EQ(options.response_header_timeout, std::chrono::seconds(7));
  EXPECT_EQ(options.response_body_timeout, std::chrono::seconds(11));
  EXPECT_EQ(options.idle_timeout, std::chrono::seconds(5));
  // A body waits for the upstream's 100 (or its refusal), as long as curl would.
  EXPECT_EQ(options.expect_continue_timeout, std::chrono::seconds(1));
  EXPECT_FALSE(options.disable_keep_alives);
}

}  // namespace
}  // namespace sealpost::proxy
