// The plain-HTTP interception: the tunnel's target as the round trip of its requests.

#include "ostrel/tunnel/interception.h"

#include "ostrel/tunnel/interceptfixture.h"

namespace sealpost::ostrel {
namespace {

TEST_F(InterceptTest, PlainHttpInterceptionForwardsThroughTheHandlers) {
  support::Upstream upstream;
  auto plain = NewProxyHttpServer();
  plain->OnRequest().HandleConnectFunc([](const std::string& host, ProxyCtx&) {
    return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptHTTP, {}, {}}), host};
  });
  plain->OnRequest().DoFunc([](const RequestPtr& r, ProxyCtx&) {
    r->header.Add("X-Hooked", "1");
    return ReqResult{r, nullptr};
  });
  Serving serving(plain);
  TunnelClient client(serving.Port(), upstream.Address());
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  ASSERT_TRUE(client.Send("GET /p HTTP/1.1\r\nHost: plain.test\r\n\r\n"));
  const auto head = client.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(client.ReadUntil("hello"), "hello");
  ASSERT_TRUE(upstream.WaitForRequests(1));
  EXPECT_EQ(upstream.Requests()[0].values("X-Hooked").size(), 1u);
  EXPECT_EQ(upstream.Requests()[0].target, "/p");
}

// Inside a plain-HTTP tunnel the listener's framing rules hold: what two
// peers could read as different messages is refused and the tunnel closed.
TEST_F(InterceptTest, PlainHttpInterceptionRefusesBadFraming) {
  support::Upstream upstream;
  auto plain = NewProxyHttpServer();
  plain->OnRequest().HandleConnectFunc([](const std::string& host, ProxyCtx&) {
    return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptHTTP, {}, {}}), host};
  });
  Serving serving(plain);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"unknown coding", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + smuggled,
       "501"},
      {"coding on HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
      {"folded field", "GET /p HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n" + smuggled, "400"},
      {"chunk size not hex", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" +
                                 smuggled,
       "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelClient client(serving.Port(), upstream.Address());
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.ReadToClose();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + c.status + " ")) << answer;
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
  }
  for (const auto& request : upstream.Requests()) EXPECT_NE(request.target, "/smuggled");

  // The asterisk form is passed on as it came.
  TunnelClient client(serving.Port(), upstream.Address());
  EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
  const std::size_t before = upstream.Requests().size();
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(client.ReadUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 200"));
  ASSERT_TRUE(upstream.WaitForRequests(before + 1));
  EXPECT_EQ(upstream.Requests().back().target, "*");
}

// A plain target that reads each request and answers with `answer` (none:
// it never answers), then holds the connection for the test's length, or
// closes it when told to (an answer delimited by the close).
class SilentTarget {
 public:
  explicit SilentTarget(std::string answer, bool close_after = false)
      : answer_(std::move(answer)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buffer[4096];
      (void)::recv(conn, buffer, sizeof buffer, 0);
      if (!answer_.empty()) (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (close_after_) {
        ::close(conn);
        return;
      }
      held_ = conn;
    });
  }
  ~SilentTarget() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait in accept
    thread_.join();
    if (held_ >= 0) ::close(held_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string answer_;
  bool close_after_ = false;
  int fd_ = -1;
  int port_ = 0;
  int held_ = -1;
  std::thread thread_;
};

TEST(PlainInterception, ATargetThatStopsOrFailsEndsTheTunnel) {
  struct Case {
    const char* name;
    std::string answer;    // what the target sends before it stops
    std::string expected;  // what the client reads before the tunnel closes
  } cases[] = {
      {"no answer", "",
       "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 27\r\n\r\n"
       "sealpost: upstream timeout\n"},
      {"a body that stops", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n"},
      // An answer that is no HTTP gets the bare 502, and the tunnel closes.
      {"no HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 502 Bad Gateway\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentTarget target(c.answer);
    auto plain = NewProxyHttpServer();
    plain->UpstreamTimeout = std::chrono::milliseconds(300);
    plain->UpstreamIdleTimeout = std::chrono::milliseconds(300);
    plain->OnRequest().HandleConnectFunc([](const std::string& host, ProxyCtx&) {
      return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptHTTP, {}, {}}), host};
    });
    Serving serving(plain);
    TunnelClient client(serving.Port(), target.Address());
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(client.Send("GET /p HTTP/1.1\r\nHost: plain.test\r\n\r\n"));
    // Whatever follows the cut piece, it is no last chunk.
    const std::string got = client.ReadToClose();
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
    EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
  }
}

// A target that does not state its answer's length: an HTTP/1.1 client reads
// the body as chunks; an HTTP/1.0 client, which cannot, reads it unframed up
// to the tunnel's close.
TEST(PlainInterception, AnUnknownLengthIsChunkedOnlyForClientsThatReadChunks) {
  const struct {
    const char* name;
    std::string request;
    std::string until;  // where the client's answer ends
    bool chunked;
  } cases[] = {
      {"HTTP/1.1", "GET /p HTTP/1.1\r\nHost: plain.test\r\n\r\n", "0\r\n\r\n", true},
      {"HTTP/1.0", "GET /p HTTP/1.0\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentTarget target("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nup to the close\n", true);
    auto plain = NewProxyHttpServer();
    plain->OnRequest().HandleConnectFunc([](const std::string& host, ProxyCtx&) {
      return ConnectResult{std::make_shared<const ConnectAction>(ConnectAction{TunnelInterceptHTTP, {}, {}}), host};
    });
    Serving serving(plain);
    TunnelClient client(serving.Port(), target.Address());
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(client.Send(c.request));
    const std::string got = c.until.empty() ? client.ReadToClose() : client.ReadUntil(c.until);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_EQ(got.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << got;
    EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
    if (c.chunked) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n10\r\nup to the close\n\r\n0\r\n\r\n")) << got;
    } else {
      EXPECT_TRUE(got.ends_with("\r\n\r\nup to the close\n")) << got;
    }
  }
}

}  // namespace
}  // namespace sealpost::ostrel
