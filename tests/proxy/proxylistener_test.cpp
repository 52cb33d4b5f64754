#include "proxy/proxylistener.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.h"
#include "ostrel/engine.h"
#include "support/client.h"
#include "support/dial_transport.h"
#include "support/files.h"
#include "support/tempdir.h"
#include "support/upstream.h"

namespace sealpost::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Rewrites every request toward the upstream, as the verifier's router does.
Handler ToUpstream(const support::Upstream& upstream) {
  std::string host = upstream.Address();
  return [host](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
    r->url.scheme = "http";
    r->url.host = host;
    return ostrel::ReqResult{r, nullptr};
  };
}

ProxyListenerPtr Reverse(const support::Upstream& upstream) {
  auto proxy = NewReverseProxy(ToUpstream(upstream));
  EXPECT_TRUE(proxy);
  (*proxy)->server().Tr = std::make_shared<support::DialTransport>();
  return *proxy;
}

// Runs Serve in a thread of its own.
class Serving {
 public:
  Serving(ProxyListenerPtr proxy, std::string address, std::string crt = "", std::string key = "",
          std::chrono::nanoseconds timeout = 5s)
      : proxy_(std::move(proxy)) {
    thread_ = std::thread([=, this] { result_ = proxy_->Serve(address, crt, key, timeout); });
    EXPECT_TRUE(proxy_->Ready().WaitFor(10s));
  }
  ~Serving() {
    if (thread_.joinable()) {
      proxy_->Stop().WaitFor(10s);
      thread_.join();
    }
  }
  int Port() { return std::stoi(proxy_->Address().substr(proxy_->Address().rfind(':') + 1)); }
  std::string Url() { return "http://" + proxy_->Address(); }
  Status Join() {
    thread_.join();
    return result_;
  }

 private:
  ProxyListenerPtr proxy_;
  std::thread thread_;
  Status result_;
};

TEST(Proxy, ReverseModeWithCurl) {
  support::Upstream upstream;
  auto proxy = Reverse(upstream);
  Serving serving(proxy, "127.0.0.1:0");

  auto got = support::Run(fmt::format("curl -sS -H 'X-Test: 1' {}/path?q=1", serving.Url()));
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, "hello");
  // A chunked upload from standard input.
  got = support::Run(fmt::format("printf 'streamed body' | curl -sS -T - {}/up", serving.Url()));
  EXPECT_EQ(got.exit_code, 0);
  ASSERT_TRUE(upstream.WaitForRequests(2));
  auto seen = upstream.Requests();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/path?q=1");
  EXPECT_EQ(seen[0].header("X-Test"), "1");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].body, "streamed body");

  // Absolute-form requests are not for a reverse proxy.
  got = support::Run(fmt::format("curl -sS -x {} http://example.org/", serving.Url()));
  EXPECT_EQ(got.out, "This is a reverse proxy server. Does not respond to proxy requests.\n");
}

TEST(Proxy, ForwardModeWithCurl) {
  support::Upstream upstream;
  auto server = ostrel::NewProxyHttpServer();
  server->Tr = std::make_shared<support::DialTransport>();
  server->OnRequest().DoFunc([](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
    r->header.Add("Authorization", "Bearer signed");
    return ostrel::ReqResult{r, nullptr};
  });
  Serving serving(std::make_shared<ProxyListener>(server), "127.0.0.1:0");

  auto got = support::Run(fmt::format("curl -sS -x {} {}/via", serving.Url(), upstream.Url()));
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, "hello");
  ASSERT_TRUE(upstream.WaitForRequests(1));
  EXPECT_EQ(upstream.Requests()[0].target, "/via");
  EXPECT_EQ(upstream.Requests()[0].header("Authorization"), "Bearer signed");
  EXPECT_FALSE(upstream.Requests()[0].has("Proxy-Connection"));

  got = support::Run(fmt::format("curl -sS {}/direct", serving.Url()));
  EXPECT_EQ(got.out, "This is a forward proxy server. Does not respond to non-proxy requests.\n");
}

TEST(Proxy, TlsListenerOffersHttp2OnlyWhenOn) {
  support::TempDir dir;
  auto files = support::MakeCertificate(dir.path().string());
  support::Upstream upstream;
  const struct Case {
    std::string name;
    bool http2;
    std::string version;  // what curl spoke, asking for h2 first
    std::string alpn;     // what a client offering both got
  } cases[] = {
      {"on", true, "2", "h2"},
      {"off", false, "1.1", "http/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewReverseProxy(ToUpstream(upstream), config::ProxyLimits{.http2 = c.http2});
    ASSERT_TRUE(made);
    (*made)->server().Tr = std::make_shared<support::DialTransport>();
    Serving serving(*made, "127.0.0.1:0", files.crt, files.key);

    auto got = support::Run(fmt::format("curl -sS --http2 -w ' %{{http_version}}' --cacert '{}' https://127.0.0.1:{}/tls",
                                        files.crt, serving.Port()));
    EXPECT_EQ(got.exit_code, 0);
    EXPECT_EQ(got.out, "hello " + c.version);
    got = support::Run(fmt::format("echo | openssl s_client -connect 127.0.0.1:{} -alpn h2,http/1.1 2>/dev/null",
                                   serving.Port()));
    EXPECT_THAT(got.out, HasSubstr("ALPN protocol: " + c.alpn));
  }
}

TEST(Proxy, ListenerFailures) {
  support::TempDir dir;
  auto files = support::MakeCertificate(dir.path().string());
  support::Upstream upstream;
  struct Case {
    std::string name;
    std::string address, crt, key;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"TLS on a Unix socket", "unix:" + (dir.path() / "tls.sock").string(), files.crt, files.key,
       "Proxy is configured to terminate TLS but proxy listens on an UNIX socket."},
      {"address in use", upstream.Address(), "", "", "listen tcp " + upstream.Address() + ": bind: address already in use"},
      {"missing key file", "127.0.0.1:0", files.crt, (dir.path() / "none.key").string(), "open " + (dir.path() / "none.key").string() + ": no such file or directory"},
      {"mismatched key", "127.0.0.1:0", files.crt, support::MakeCertificate(dir.path().string(), "other").key,
       "tls: failed to load key " + (dir.path() / "other.key").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = Reverse(upstream);
    auto served = proxy->Serve(c.address, c.crt, c.key, 1s);
    ASSERT_FALSE(served);
    EXPECT_THAT(served.error().message(), StartsWith(c.want_prefix));
    EXPECT_EQ(proxy->Stop(), stop::AlreadyDone());
    EXPECT_FALSE(std::filesystem::exists((dir.path() / "tls.sock").string()));
  }
}

TEST(Proxy, UnixSocketServesAndIsRemovedAfterTheStop) {
  support::TempDir dir;
  support::Upstream upstream;
  const std::string path = (dir.path() / "proxy.sock").string();
  auto proxy = Reverse(upstream);
  EXPECT_EQ(proxy->Stop(), stop::AlreadyDone());
  {
    // Only one of the two TLS files: plain HTTP on the socket.
    Serving serving(proxy, "unix:" + path, "only.crt", "");
    auto got = support::Run(fmt::format("curl -sS --unix-socket '{}' http://service/u", path));
    EXPECT_EQ(got.out, "hello");
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(proxy->Stop().WaitFor(10s));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(serving.Join());
  }
  EXPECT_EQ(proxy->Stop(), stop::AlreadyDone());
}

TEST(Proxy, GracefulStop) {
  {
    SCOPED_TRACE("nothing open: the stop finishes at once");
    support::Upstream upstream;
    auto proxy = Reverse(upstream);
    Serving serving(proxy, "127.0.0.1:0", "", "", 1h);
    EXPECT_TRUE(proxy->Stop().WaitFor(10s));
    EXPECT_TRUE(serving.Join());
  }
  {
    SCOPED_TRACE("a request outliving the timeout is cut off");
    support::Upstream upstream([](const support::Received&) {
      support::Reply reply;
      reply.stall = true;
      return reply;
    });
    auto proxy = Reverse(upstream);
    Serving serving(proxy, "127.0.0.1:0", "", "", 200ms);
    support::RawConn conn(serving.Port());
    conn.Send("GET /slow HTTP/1.1\r\nHost: service\r\n\r\n");
    ASSERT_TRUE(upstream.WaitForRequests(1));
    EXPECT_TRUE(proxy->Stop().WaitFor(10s));
    EXPECT_TRUE(serving.Join());
    EXPECT_EQ(conn.ReadToClose(), "");
    upstream.Release();
  }
  {
    SCOPED_TRACE("within the timeout: answered, then closed; no new connection accepted");
    support::Upstream upstream([](const support::Received&) {
      support::Reply reply;
      reply.stall = true;
      reply.body = "late";
      return reply;
    });
    auto proxy = Reverse(upstream);
    Serving serving(proxy, "127.0.0.1:0", "", "", 1h);
    const int port = serving.Port();
    support::RawConn conn(port);
    conn.Send("GET /slow HTTP/1.1\r\nHost: service\r\n\r\n");
    ASSERT_TRUE(upstream.WaitForRequests(1));
    auto done = proxy->Stop();
    support::RawConn refused(port);
    EXPECT_FALSE(refused.connected() && refused.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n") && refused.Read().ok);
    EXPECT_FALSE(done.IsClosed());
    upstream.Release();
    auto response = conn.Read();
    EXPECT_EQ(response.body, "late");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(conn.PeerClosed());
    EXPECT_TRUE(done.WaitFor(10s));
    EXPECT_TRUE(serving.Join());
  }
}

TEST(Proxy, UpstreamFaultsStayWithTheirExchange) {
  support::Upstream upstream([](const support::Received& r) {
    support::Reply reply;
    if (r.target.starts_with("/reset")) {
      reply.body = std::string(1000, 'r');
      reply.reset_after = 10;
      reply.chunked = r.target == "/reset-chunked";
    } else {
      reply.body = "fine";
    }
    return reply;
  });
  auto proxy = Reverse(upstream);
  Serving serving(proxy, "127.0.0.1:0");
  auto got = support::Run(fmt::format("curl -sS {}/reset 2>/dev/null", serving.Url()));
  EXPECT_NE(got.exit_code, 0);
  EXPECT_EQ(got.out, std::string(10, 'r'));
  {
    // Re-framed as chunks, a cut body must not end with the last chunk.
    support::RawConn conn(serving.Port());
    conn.Send("GET /reset-chunked HTTP/1.1\r\nHost: service\r\n\r\n");
    auto response = conn.Read();
    EXPECT_FALSE(response.ok);
  }
  got = support::Run(fmt::format("curl -sS {}/after", serving.Url()));
  EXPECT_EQ(got.out, "fine");

  // An upstream that is gone: 500 with the transport's error.
  auto gone = NewReverseProxy([](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
    r->url.scheme = "http";
    r->url.host = "127.0.0.1:1";
    return ostrel::ReqResult{r, nullptr};
  });
  (*gone)->server().Tr = std::make_shared<support::DialTransport>();
  Serving gone_serving(*gone, "127.0.0.1:0");
  got = support::Run(fmt::format("curl -sS -w ' %{{http_code}}' {}/x", gone_serving.Url()));
  EXPECT_THAT(got.out, StartsWith("dial tcp 127.0.0.1:1: "));
  EXPECT_THAT(got.out, testing::EndsWith("\n 500"));
}

TEST(Proxy, VerboseFollowsTheDebugLevel) {
  support::Upstream upstream;
  const auto level = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  EXPECT_TRUE((*NewReverseProxy(ToUpstream(upstream)))->server().Verbose);
  log::SetLevel(log::Level::Info);
  EXPECT_FALSE((*NewReverseProxy(ToUpstream(upstream)))->server().Verbose);
  log::SetLevel(level);
}

}  // namespace
}  // namespace sealpost::proxy
