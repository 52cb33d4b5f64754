// CONNECT handling of the engine: the decisions, the relay and the dialers
// through upstream proxies, with real sockets on 127.0.0.1.

#include "ostrel/tunnel/connect.h"

#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/engine.h"
#include "ostrel/transport/transport.h"
#include "ostrel/serving.h"
#include "support/loopback.h"
#include "support/testca.h"
#include "support/tunnelclient.h"

namespace sealpost::ostrel {
namespace {

using ::testing::HasSubstr;
using testsupport::TunnelClient;

ProxyHttpServerPtr quietServer(const std::shared_ptr<EngineLines>& lines) {
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  auto server = NewProxyHttpServer();
  server->Verbose = true;
  server->Logger = EngineLines::LoggerOf(lines);
  return server;
}

const testsupport::TestCA& proxyCA() {
  static const auto ca = testsupport::TestCA::Make("Upstream proxy CA");
  return ca;
}

// Runs one dial on an io_context of its own and returns its outcome.
Result<ByteStreamPtr> runDial(const TunnelDialFunc& dial, const std::string& address) {
  boost::asio::io_context io;
  std::optional<Result<ByteStreamPtr>> out;
  boost::asio::co_spawn(io, dial("tcp", address), [&](std::exception_ptr, Result<ByteStreamPtr> r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

TEST(HandleHttps, WithoutHandlersTunnelsAreRelayed) {
  auto lines = std::make_shared<EngineLines>();
  auto server = quietServer(lines);
  testsupport::EchoServer echo;
  Serving serving(server);
  const std::string target = fmt::format("127.0.0.1:{}", echo.port());
  TunnelClient client(serving.Port(), target);
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(client.Send("ping"));
  EXPECT_EQ(client.ReadUntil("ping"), "ping");
  client.ShutdownWrite();
  EXPECT_TRUE(client.PeerClosed());
  const auto logged = lines->Get();
  EXPECT_THAT(logged, HasSubstr("INFO: Running 0 CONNECT handlers"));
  EXPECT_THAT(logged, HasSubstr("INFO: Accepting CONNECT to " + target));
  EXPECT_THAT(logged, Not(HasSubstr("WARN")));
}

// A target is dialled as named; one without a usable port is refused with
// 400 before any dial, rather than sent to a port the client did not name.
TEST(HandleHttps, TargetIsDialledOnlyWithItsOwnPort) {
  struct Case {
    const char* target;
    const char* dialled;
  } cases[] = {{"example.org", ""}, {"example.org:0", ""}, {"example.org:8443", "example.org:8443"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto lines = std::make_shared<EngineLines>();
    auto server = quietServer(lines);
    std::string dialled;
    server->ConnectDial = [&](std::string, std::string address) -> boost::asio::awaitable<Result<ByteStreamPtr>> {
      dialled = address;
      co_return Failf("dial tcp {}: refused by the test", address);
    };
    Serving serving(server);
    TunnelClient client(serving.Port(), c.target);
    const std::string answer = client.ReadToClose();
    if (*c.dialled == '\0') {
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    } else {
      EXPECT_EQ(answer, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    }
    EXPECT_EQ(dialled, c.dialled);
  }
}

TEST(HandleHttps, RejectWritesTheResponseAHandlerSetOrNothing) {
  struct {
    const char* name;
    int status;  // 0: no response
    std::string want;
  } cases[] = {
      {"no response", 0, ""},
      {"known status",
       407,
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\n"
       "Content-Length: 7\r\n\r\ngo away"},
      {"status without a standard text",
       299,
       "HTTP/1.1 299 status code 299\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\ngo away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<EngineLines>();
    auto server = quietServer(lines);
    server->OnRequest().HandleConnectFunc([status = c.status](const std::string& host, ProxyCtx& ctx) {
      if (status != 0) ctx.Resp = NewResponse(ctx.Req, "text/plain", status, "go away");
      return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelReject, {}, {}}), host};
    });
    Serving serving(server);
    TunnelClient client(serving.Port(), "example.org:443");
    EXPECT_EQ(client.ReadToClose(), c.want);
  }
}

TEST(HandleHttps, PlainInterceptionWhoseDialFailsWarnsAfterThe200) {
  auto lines = std::make_shared<EngineLines>();
  auto server = quietServer(lines);
  server->OnRequest().HandleConnectFunc([](const std::string& host, ProxyCtx&) {
    return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptHTTP, {}, {}}), host};
  });
  Serving serving(server);
  TunnelClient client(serving.Port(), "127.0.0.1:1");
  EXPECT_EQ(client.ReadToClose(), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_THAT(lines->Get(), HasSubstr("WARN: Error dialing to 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: "
                                      "connection refused\n"));
}

TEST(HandleHttps, HijackGetsTheConnectionAfterThe200) {
  auto lines = std::make_shared<EngineLines>();
  auto server = quietServer(lines);
  server->OnRequest().HijackConnect(
      [](RequestPtr request, ClientConnPtr conn, ProxyCtx&) -> boost::asio::awaitable<void> {
        (void)co_await conn->Write("hijacked " + request->host);
        (void)conn->Close();
      });
  Serving serving(server);
  TunnelClient client(serving.Port(), "example.org:443");
  EXPECT_EQ(client.ReadToClose(), "HTTP/1.0 200 OK\r\n\r\nhijacked example.org:443");
  EXPECT_THAT(lines->Get(), HasSubstr("INFO: Hijacking CONNECT to example.org:443"));
}

TEST(NewConnectDialToProxy, OnlyHttpAndHttpsProxies) {
  ProxyHttpServer server;
  EXPECT_EQ(NewConnectDialToProxy(server, "socks5://127.0.0.1:1080"), nullptr);
  EXPECT_EQ(NewConnectDialToProxy(server, "http://[::1"), nullptr);
  // Without a scheme the text reads as an opaque URL of scheme "proxy.test".
  EXPECT_EQ(NewConnectDialToProxy(server, "proxy.test:3128"), nullptr);
  EXPECT_NE(NewConnectDialToProxy(server, "http://proxy.test"), nullptr);
  EXPECT_NE(NewConnectDialToProxy(server, "https://proxy.test"), nullptr);
}

class UpstreamProxyTest : public ::testing::Test {
 protected:
  // An upstream TLS proxy whose certificate names `name`; the engine's
  // transport trusts the CA that issued it.
  void TrustProxyCA(ProxyHttpServer& server) {
    transport::Options options;
    options.tls = *transport::NewTlsConfig({proxyCA().cert_pem()});
    server.Tr = *transport::NewTransport(options);
  }
  testsupport::TlsIdentity Identity(const std::string& name) {
    auto issued = proxyCA().Issue({name});
    return {issued.cert_pem, issued.key_pem};
  }
};

TEST_F(UpstreamProxyTest, TunnelsGoThroughPlainAndTlsProxies) {
  testsupport::EchoServer echo;
  auto identity = Identity("127.0.0.1");
  testsupport::UpstreamConnectProxy plain({});
  testsupport::UpstreamConnectProxy tls({.tls = &identity, .refuse_status = 0, .refuse_body = ""});
  struct Case {
    const char* name;
    std::string url;
    testsupport::UpstreamConnectProxy* proxy;
  } cases[] = {
      {"plain", fmt::format("http://127.0.0.1:{}", plain.port()), &plain},
      {"tls", fmt::format("https://127.0.0.1:{}", tls.port()), &tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = std::make_shared<EngineLines>();
    auto server = quietServer(lines);
    TrustProxyCA(*server);
    server->ConnectDial = NewConnectDialToProxy(*server, c.url);
    Serving serving(server);
    const std::string target = fmt::format("127.0.0.1:{}", echo.port());
    TunnelClient client(serving.Port(), target);
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(client.Send("through"));
    EXPECT_EQ(client.ReadUntil("through"), "through");
    auto connects = c.proxy->Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].target, target);
  }
}

TEST_F(UpstreamProxyTest, RefusalCarriesTheBodyWholeOrItsFirst500BytesOverTls) {
  std::string body;
  for (int i = 0; body.size() < 2000; ++i) body += fmt::format("line {:04}\n", i);
  body.resize(2000);
  auto identity = Identity("127.0.0.1");
  testsupport::UpstreamConnectProxy plain({.tls = nullptr, .refuse_status = 407, .refuse_body = body});
  testsupport::UpstreamConnectProxy tls({.tls = &identity, .refuse_status = 407, .refuse_body = body});
  auto server = NewProxyHttpServer();
  TrustProxyCA(*server);

  auto via_plain = runDial(NewConnectDialToProxy(*server, fmt::format("http://127.0.0.1:{}", plain.port())), "x:1");
  ASSERT_FALSE(via_plain);
  EXPECT_EQ(via_plain.error().message(), "proxy refused connection" + body);
  auto via_tls = runDial(NewConnectDialToProxy(*server, fmt::format("https://127.0.0.1:{}", tls.port())), "x:1");
  ASSERT_FALSE(via_tls);
  EXPECT_EQ(via_tls.error().message(), "proxy refused connection" + body.substr(0, 500));
}

// The engine asks for a tunnel as itself and never passes credentials on,
// even when the proxy's URL holds some.
TEST_F(UpstreamProxyTest, TheConnectRequestNamesTheTargetAndTheEngineOnly) {
  auto identity = Identity("127.0.0.1");
  testsupport::UpstreamConnectProxy plain({.tls = nullptr, .refuse_status = 403, .refuse_body = ""});
  testsupport::UpstreamConnectProxy tls({.tls = &identity, .refuse_status = 403, .refuse_body = ""});
  auto server = NewProxyHttpServer();
  TrustProxyCA(*server);
  struct Case {
    const char* name;
    std::string url;
    testsupport::UpstreamConnectProxy* proxy;
  } cases[] = {
      {"plain", fmt::format("http://user:pw@127.0.0.1:{}", plain.port()), &plain},
      {"tls", fmt::format("https://user:pw@127.0.0.1:{}", tls.port()), &tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialled = runDial(NewConnectDialToProxy(*server, c.url), "target.test:8443");
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error().message(), "proxy refused connection");
    auto connects = c.proxy->Connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].method, "CONNECT");
    EXPECT_EQ(connects[0].target, "target.test:8443");
    EXPECT_EQ(connects[0].Header("Host"), "target.test:8443");
    EXPECT_EQ(connects[0].Header("User-Agent"), "sealpost");
    EXPECT_EQ(connects[0].Count("Proxy-Authorization"), 0);
  }
}

TEST_F(UpstreamProxyTest, TlsProxyMustProveItsName) {
  auto identity = Identity("other.test");
  testsupport::UpstreamConnectProxy tls({.tls = &identity, .refuse_status = 0, .refuse_body = ""});
  auto server = NewProxyHttpServer();
  TrustProxyCA(*server);
  auto dialled = runDial(NewConnectDialToProxy(*server, fmt::format("https://127.0.0.1:{}", tls.port())), "x:1");
  ASSERT_FALSE(dialled);
  EXPECT_THAT(dialled.error().message(), HasSubstr("verify"));
  EXPECT_TRUE(tls.Connects().empty());
}

}  // namespace
}  // namespace sealpost::ostrel
