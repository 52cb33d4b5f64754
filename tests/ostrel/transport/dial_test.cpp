// Dialling: the Unix socket, the override, and the failures' texts.

#include "ostrel/transport/detail.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

TEST(TransportTest, FailuresReadLikeTheNetworkErrorsTheyAre) {
  auto port = ClosedPort();
  support::TempDir dir;
  std::string missing_socket = (dir.path() / "missing.sock").string();
  // Accepts and then says nothing at all.
  TestUpstream silent([](UpstreamConn&) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::minutes(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  Options handshake_limit;
  handshake_limit.tls_handshake_timeout = std::chrono::milliseconds(50);
  struct Case {
    std::string name;
    Options options;
    std::string url;
    std::function<void(Request&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"refused", {}, fmt::format("http://127.0.0.1:{}/", port), {},
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", port)},
      {"missing socket", UnixSocketOptions(missing_socket), "http://service/", {},
       fmt::format("dial unix {}: connect: no such file or directory", missing_socket)},
      {"scheme", {}, "ftp://127.0.0.1/", {}, "unsupported protocol scheme \"ftp\""},
      {"silent TLS server", handshake_limit, "https://" + silent.Address() + "/", {},
       "net/http: TLS handshake timeout"},
      {"header injection", {}, fmt::format("http://127.0.0.1:{}/", port),
       [](Request& r) { r.header.Add("X-Evil", "a\r\nX-Injected: 1"); },
       "net/http: invalid header field value for \"X-Evil\""},
      {"bad header name", {}, fmt::format("http://127.0.0.1:{}/", port),
       [](Request& r) { r.header.Add("Bad Name", "v"); }, "net/http: invalid header field name \"Bad Name\""},
      {"host with a line break", {}, fmt::format("http://127.0.0.1:{}/", port),
       [](Request& r) { r.host = "a.test\r\nX-Injected: 1"; }, "http: invalid Host header"},
      {"host with a blank", {}, fmt::format("http://127.0.0.1:{}/", port), [](Request& r) { r.host = "a.test\t"; },
       "http: invalid Host header"},
      {"target with a blank", {}, fmt::format("http://127.0.0.1:{}/", port),
       [](Request& r) { r.url.opaque = "/a b"; }, "net/http: invalid request target \"/a b\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = Plain(c.options);
    auto request = NewRequest("GET", c.url);
    if (c.edit) c.edit(*request);
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_FALSE(got.response.has_value());
    EXPECT_EQ(got.response.error().message(), c.want);
  }
}

TEST(TransportTest, DialsTheUnixSocketWhateverTheUrlNames) {
  support::TempDir dir;
  std::string path = (dir.path() / "upstream.sock").string();
  Recorder seen;
  TestUpstream upstream(
      [&](UpstreamConn& conn) -> asio::awaitable<void> {
        while (auto request = co_await conn.ReadRequest()) {
          seen.Add(*request);
          co_await conn.Write(Ok("from socket"));
        }
      },
      path);
  auto transport = Plain(UnixSocketOptions(path));
  for (int i = 0; i < 2; ++i) {
    auto request = NewRequest("GET", "http://placeholder/items?x=1");
    request->url.host = "//" + path;  // as a router names socket upstreams
    request->host = "service.example";
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_TRUE(got.body.has_value()) << (got.response ? got.body.error() : got.response.error()).message();
    EXPECT_EQ(*got.body, "from socket");
  }
  EXPECT_EQ(upstream.Connections(), 1);
  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "/items?x=1");
  EXPECT_EQ(all[0].Get("Host"), "service.example");
}

TEST(TransportTest, DialUsesTheOverride) {
  support::TempDir dir;
  std::string path = (dir.path() / "dial.sock").string();
  TestUpstream upstream(EchoTarget(), path);
  auto transport = Plain(UnixSocketOptions(path));
  EXPECT_TRUE(transport->HasDialOverride());
  auto connected = RunAwaitable([&]() -> asio::awaitable<Result<std::string>> {
    auto stream = co_await transport->Dial("tcp", "ignored.test:80");
    if (!stream) co_return Fail(stream.error());
    co_return stream->remote_endpoint().protocol().family() == AF_UNIX ? "unix" : "other";
  }());
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  EXPECT_EQ(*connected, "unix");
  EXPECT_FALSE(Plain()->HasDialOverride());
}

}  // namespace
}  // namespace sealpost::ostrel::transport
