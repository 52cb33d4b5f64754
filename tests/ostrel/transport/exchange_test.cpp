// One exchange on one connection: response framing, bodies both ways, 100-continue.

#include "ostrel/transport/exchange.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

TEST(TransportTest, ReadsEachResponseFramingAndReusesOnlyWhatMayBeReused) {
  struct Case {
    std::string name;
    std::string raw;
    bool close_after;
    std::string want_body;
    std::int64_t want_length;
    bool want_reused;
    bool drip = false;  // written a byte at a time, so reads end anywhere
  };
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok", 2, true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close", -1, false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "", 0, true},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, "abc", 3, false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc", false,
       "abc", 3, true},
      {"not modified with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 8\r\n\r\n", false, "", 8, true},
      {"early hints first", "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, "ok", 2, true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, "ok", 2,
       false},
      {"chunked, a byte at a time",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10;x=y\r\n0123456789abcdef\r\n0\r\n\r\n",
       false, "hello0123456789abcdef", -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
      while (co_await conn.ReadRequest()) {
        if (c.drip) {
          // A pause now and then gives the reader a chance to catch up and
          // find its buffer ending inside a chunk header.
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (char byte : c.raw) {
            co_await conn.Write(std::string_view(&byte, 1));
            if (byte == '5' || byte == ';') {
              pause.expires_after(std::chrono::milliseconds(20));
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
        } else {
          co_await conn.Write(c.raw);
        }
        if (c.close_after) conn.Close();
      }
    });
    auto transport = Plain();
    for (int i = 0; i < 2; ++i) {
      auto got = RunAwaitable(Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/")));
      ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
      ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
      EXPECT_EQ(*got.body, c.want_body);
      EXPECT_EQ((*got.response)->content_length, c.want_length);
    }
    EXPECT_EQ(upstream.Connections(), c.want_reused ? 1 : 2);
  }
}

TEST(TransportTest, ReadsASizedBodyThatArrivesAfterItsHeadAndReusesTheConnection) {
  std::atomic<int> heads{0};
  TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    while (co_await conn.ReadRequest()) {
      const int seen = heads.load();
      co_await conn.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nabc");
      // The rest only once the client has the head, so that it comes in reads of its own.
      if (!co_await WaitUntil([&] { return heads.load() > seen; })) co_return;
      co_await conn.Write("defg");
      co_await conn.Write("hij");
    }
  });
  auto transport = Plain();
  for (int i = 0; i < 2; ++i) {
    auto got = RunAwaitable([&]() -> asio::awaitable<RoundTripped> {
      RoundTripped result;
      result.response = co_await transport->RoundTrip(NewRequest("GET", "http://" + upstream.Address() + "/"));
      ++heads;
      if (result.response) result.body = co_await ReadAll((*result.response)->body);
      co_return result;
    }());
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
    EXPECT_EQ(*got.body, "abcdefghij");
    const Response& response = **got.response;
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.content_length, 10);
    EXPECT_EQ(response.header.Get("Content-Type"), "text/plain");
    EXPECT_EQ(response.header.Get("Content-Length"), "10");
  }
  EXPECT_EQ(upstream.Connections(), 1);
}

TEST(TransportTest, ClosingAPartlyReadBodyDiscardsTheConnection) {
  TestUpstream upstream(EchoTarget());
  auto transport = Plain();
  auto first = RunAwaitable([&]() -> asio::awaitable<Status> {
    auto response = co_await transport->RoundTrip(NewRequest("GET", "http://" + upstream.Address() + "/long"));
    if (!response) co_return Fail(response.error());
    std::array<char, 3> piece;
    auto n = co_await (*response)->body->Read(piece);
    if (!n) co_return Fail(n.error());
    co_return (*response)->body->Close();
  }());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(transport->IdleConnections(), 0u);
  auto second = RunAwaitable(Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/again")));
  ASSERT_TRUE(second.body.has_value());
  EXPECT_EQ(*second.body, "GET /again");
  EXPECT_EQ(upstream.Connections(), 2);
}

TEST(TransportTest, StreamsLargeBodiesBothWaysWithoutHoldingThem) {
  constexpr std::uint64_t kSize = 8 << 20;
  constexpr std::uint64_t kGate = 2 << 20;
  std::atomic<std::uint64_t> upstream_received{0};
  std::atomic<std::uint64_t> client_received{0};
  TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    auto request = co_await conn.ReadHead();
    if (!request) co_return;
    co_await conn.ReadBody(*request, false, [&](std::uint64_t total) { upstream_received = total; });
    // The download: the rest is written only once the client has read most
    // of what was sent so far.
    co_await conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kSize));
    std::string piece(1 << 16, 'z');
    for (std::uint64_t sent = 0; sent < kSize; sent += piece.size()) {
      if (sent == kGate && !co_await WaitUntil([&] { return client_received >= kGate / 2; })) co_return;
      if (!co_await conn.Write(piece)) co_return;
    }
  });
  auto transport = Plain();
  auto request = NewRequest("PUT", "http://" + upstream.Address() + "/big");
  request->content_length = static_cast<std::int64_t>(kSize);
  auto body = std::make_shared<GatedBody>(kSize, kGate, [&] { return upstream_received >= kGate / 2; });
  request->body = body;
  auto total = RunAwaitable([&]() -> asio::awaitable<Result<std::uint64_t>> {
    auto response = co_await transport->RoundTrip(request);
    if (!response) co_return Fail(response.error());
    std::vector<char> buffer(64 * 1024);
    std::uint64_t count = 0;
    for (;;) {
      auto n = co_await (*response)->body->Read(buffer);
      if (!n) co_return Fail(n.error());
      if (*n == 0) break;
      count += *n;
      client_received = count;
    }
    (void)(*response)->body->Close();
    co_return count;
  }());
  ASSERT_TRUE(total.has_value()) << total.error().message();
  EXPECT_EQ(*total, kSize);
  EXPECT_EQ(upstream_received.load(), kSize);
  EXPECT_LE(body->largest_read, 64u * 1024);
  EXPECT_EQ(upstream.Connections(), 1);
  EXPECT_EQ(transport->IdleConnections(), 1u);
}

TEST(TransportTest, WaitsForContinueBeforeSendingTheBody) {
  enum class Upstream { kSendsContinue, kIgnoresExpect, kRefusesEarly };
  struct Case {
    std::string name;
    Upstream upstream;
    std::chrono::milliseconds wait;
    int want_status;
    bool want_body_sent;
  };
  std::vector<Case> cases = {
      {"100 Continue then the body", Upstream::kSendsContinue, std::chrono::seconds(20), 200, true},
      {"no 100: body sent once the wait ran out", Upstream::kIgnoresExpect, std::chrono::milliseconds(20), 200,
       true},
      {"final answer first: body never sent", Upstream::kRefusesEarly, std::chrono::seconds(20), 417, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> received{0};
    TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
      while (auto request = co_await conn.ReadHead()) {
        if (c.upstream == Upstream::kRefusesEarly) {
          co_await conn.Write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
          continue;  // the client must not send the body: the next bytes would be a request
        }
        if (c.upstream == Upstream::kSendsContinue) co_await conn.Write("HTTP/1.1 100 Continue\r\n\r\n");
        if (!co_await conn.ReadBody(*request)) co_return;
        received = request->body_bytes;
        co_await conn.Write(Ok(request->body));
      }
    });
    Options options;
    options.expect_continue_timeout = c.wait;
    auto transport = Plain(options);
    auto request = NewRequest("POST", "http://" + upstream.Address() + "/expect");
    request->header.Add("Expect", "100-continue");
    request->content_length = 7;
    auto body = std::make_shared<PieceBody>("payload", 7);
    request->body = body;
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    EXPECT_EQ((*got.response)->status_code, c.want_status);
    EXPECT_EQ(body->reads.load() > 0, c.want_body_sent);
    if (c.want_body_sent) {
      EXPECT_EQ(*got.body, "payload");
      EXPECT_EQ(received.load(), 7u);
    }
    EXPECT_TRUE(body->closed);
  }
}

TEST(TransportTest, ABrokenResponseBodySurfacesOnRead) {
  struct Case {
    std::string name;
    bool reset;
    std::string want;
  };
  std::vector<Case> cases = {
      {"reset", true, "connection reset by peer"},
      {"closed early", false, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
      if (!co_await conn.ReadRequest()) co_return;
      co_await conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
      if (c.reset) {
        conn.Reset();
      } else {
        conn.Close();
      }
    });
    auto transport = Plain();
    auto got = RunAwaitable(Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/")));
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    ASSERT_FALSE(got.body.has_value());
    // A reset may also be seen as the end of the stream, depending on timing.
    if (c.reset) {
      EXPECT_THAT(got.body.error().message(),
                  ::testing::AnyOf(HasSubstr("connection reset by peer"), HasSubstr("unexpected EOF")));
    } else {
      EXPECT_EQ(got.body.error().message(), c.want);
    }
    EXPECT_EQ(transport->IdleConnections(), 0u);
  }
}

}  // namespace
}  // namespace sealpost::ostrel::transport
