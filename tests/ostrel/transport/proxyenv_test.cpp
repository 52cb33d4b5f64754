// Proxies from the environment, and the tunnel a proxy must open.

#include "ostrel/transport/transport.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

// Sets the proxy variables for one scope and restores them after.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (const char* name : kNames) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy",   "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",    "no_proxy",
                                           "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ProxyFromEnvironmentTest, ChoosesTheProxyTheUsualWay) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Env env;
    std::string url;
    std::string want;  // proxy host, or "" for a direct connection
  };
  std::vector<Case> cases = {
      {"http proxy", {{"HTTP_PROXY", "http://proxy.test:3128"}}, "http://a.test/", "proxy.test:3128"},
      {"scheme left out", {{"HTTP_PROXY", "proxy.test:3128"}}, "http://a.test/", "proxy.test:3128"},
      {"http proxy is not for https", {{"HTTP_PROXY", "proxy.test:3128"}}, "https://a.test/", ""},
      {"https proxy", {{"HTTPS_PROXY", "http://sp.test:8080"}}, "https://a.test/", "sp.test:8080"},
      {"lower case", {{"http_proxy", "low.test:1"}}, "http://a.test/", "low.test:1"},
      {"upper case wins", {{"HTTP_PROXY", "up.test:1"}, {"http_proxy", "low.test:1"}}, "http://a.test/",
       "up.test:1"},
      {"not under CGI", {{"HTTP_PROXY", "up.test:1"}, {"REQUEST_METHOD", "GET"}}, "http://a.test/", ""},
      {"localhost never", {{"HTTP_PROXY", "p.test:1"}}, "http://localhost:8080/", ""},
      {"loopback never", {{"HTTP_PROXY", "p.test:1"}}, "http://127.0.0.1:8080/", ""},
      {"loopback v6 never", {{"HTTP_PROXY", "p.test:1"}}, "http://[::1]:8080/", ""},
      {"no_proxy name", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test"}}, "http://a.test/", ""},
      {"no_proxy subdomain", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test"}}, "http://b.a.test/", ""},
      {"no_proxy not a suffix match", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test"}}, "http://xa.test/",
       "p.test:1"},
      {"no_proxy dot: only subdomains", {{"HTTP_PROXY", "p.test:1"}, {"no_proxy", ".a.test"}},
       "http://a.test/", "p.test:1"},
      {"no_proxy dot subdomain", {{"HTTP_PROXY", "p.test:1"}, {"no_proxy", ".a.test"}}, "http://b.a.test/", ""},
      {"no_proxy list and case", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "x.test, A.Test"}},
       "http://a.test/", ""},
      {"no_proxy cidr", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"no_proxy cidr outside", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.0.0.1/",
       "p.test:1"},
      {"no_proxy port", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test:8080"}}, "http://a.test:8080/", ""},
      {"no_proxy other port", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test:8080"}}, "http://a.test/",
       "p.test:1"},
      {"no_proxy star", {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "*"}}, "http://a.test/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env(c.env);
    auto proxy = ProxyFromEnvironment()(*NewRequest("GET", c.url));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
    EXPECT_EQ(proxy->has_value() ? (*proxy)->host : "", c.want);
  }
}

TEST(ProxyFromEnvironmentTest, GoesThroughTheProxyForHttpAndTunnelsHttps) {
  auto ca = TestCA::Make("Proxy Test CA", KeyKind::ECP256);
  auto leaf = ca.Issue({"origin.test"});
  TestUpstream origin(EchoTarget(), TestUpstream::Tls{leaf.cert_pem, leaf.key_pem});
  TestUpstream direct(EchoTarget());
  Recorder seen;
  // A tiny forward proxy: absolute-form requests are answered here, CONNECTs
  // to any host are tunnelled to the TLS origin.
  TestUpstream proxy([&](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) {
      seen.Add(*request);
      if (request->method == "CONNECT") {
        co_await conn.Tunnel(origin.Address());
        co_return;
      }
      co_await conn.Write(Ok("via proxy " + request->target));
    }
  });
  std::string proxy_url = fmt::format("http://user:p%40ss@{}", proxy.Address());
  ProxyEnvironment env({{"HTTP_PROXY", proxy_url}, {"HTTPS_PROXY", proxy_url}});
  Options options = DefaultOptions();
  options.proxy = ProxyFromEnvironment();
  options.tls = *NewTlsConfig({ca.cert_pem()});
  auto transport = Plain(options);

  auto plain = RunAwaitable(Send(transport, NewRequest("GET", "http://origin.test/p?q=1")));
  ASSERT_TRUE(plain.body.has_value()) << plain.response.error().message();
  EXPECT_EQ(*plain.body, "via proxy http://origin.test/p?q=1");

  auto tunnelled = RunAwaitable(Send(transport, NewRequest("GET", "https://origin.test/secure")));
  ASSERT_TRUE(tunnelled.body.has_value()) << tunnelled.response.error().message();
  EXPECT_EQ(*tunnelled.body, "GET /secure");

  auto local = RunAwaitable(Send(transport, NewRequest("GET", "http://" + direct.Address() + "/local")));
  ASSERT_TRUE(local.body.has_value()) << local.response.error().message();
  EXPECT_EQ(*local.body, "GET /local");
  EXPECT_EQ(direct.Connections(), 1);

  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "http://origin.test/p?q=1");
  EXPECT_EQ(all[0].Get("Host"), "origin.test");
  EXPECT_EQ(all[0].Get("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_EQ(all[1].method, "CONNECT");
  EXPECT_EQ(all[1].target, "origin.test:443");
}

// An https request through a proxy is tunnelled with CONNECT; whatever the
// proxy answers other than a bare 200 fails the request with what it said.
TEST(TransportTest, AProxyThatDoesNotOpenTheTunnelFailsTheRequest) {
  const struct {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"refused", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope",
       "proxyconnect tcp: proxy refused CONNECT to origin.test:443: 407 Proxy Authentication Required"},
      {"data before the tunnel", "HTTP/1.1 200 OK\r\n\r\nearly",
       "proxyconnect tcp: proxy sent data before the tunnel opened"},
      {"closed", "", "proxyconnect tcp: read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder seen;
    TestUpstream proxy([&](UpstreamConn& conn) -> asio::awaitable<void> {
      if (auto request = co_await conn.ReadRequest()) {
        seen.Add(*request);
        if (!c.answer.empty()) co_await conn.Write(c.answer);
      }
    });
    Options options;
    options.proxy = [url = *url::Url::Parse(fmt::format("http://user:p%40ss@{}", proxy.Address()))](
                        const Request&) -> Result<std::optional<url::Url>> { return url; };
    auto failed = RunAwaitable(Send(Plain(options), NewRequest("GET", "https://origin.test/secure")));
    ASSERT_FALSE(failed.response.has_value());
    EXPECT_THAT(failed.response.error().message(), ::testing::StartsWith(c.want));
    auto all = seen.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "CONNECT");
    EXPECT_EQ(all[0].target, "origin.test:443");
    EXPECT_EQ(all[0].Get("Host"), "origin.test:443");
    EXPECT_EQ(all[0].Get("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
    EXPECT_EQ(all[0].Get("User-Agent"), "");
  }
}

}  // namespace
}  // namespace sealpost::ostrel::transport
