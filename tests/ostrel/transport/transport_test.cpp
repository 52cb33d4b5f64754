// The round trip: targets, heads, reuse, retries.

#include "ostrel/transport/transport.h"

#include "transport_fixtures.h"

namespace sealpost::ostrel::transport {
namespace {

TEST(TransportTest, ReusesKeptAliveConnectionsAndSendsOriginForm) {
  Recorder seen;
  TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) {
      seen.Add(*request);
      if (request->method == "HEAD") {
        co_await conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      } else {
        co_await conn.Write(Ok(request->target, "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Padded: \t padded value \t\r\n"));
      }
    }
  });
  auto transport = Plain();
  std::string base = "http://" + upstream.Address();
  for (std::string method : {"GET", "HEAD", "GET", "DELETE", "GET"}) {
    SCOPED_TRACE(method);
    auto request = NewRequest(method, base + "/x/a%20b?q=1&r=2");
    request->header.Add("Accept", "*/*");
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
    auto& response = **got.response;
    EXPECT_EQ(response.status_code, 200);
    EXPECT_EQ(response.status, "200 OK");
    if (method == "HEAD") {
      EXPECT_EQ(*got.body, "");
      EXPECT_EQ(response.content_length, 5);
    } else {
      EXPECT_EQ(*got.body, "/x/a%20b?q=1&r=2");
      EXPECT_THAT(response.header.Values("Set-Cookie"), ::testing::ElementsAre("a=1", "b=2"));
      EXPECT_EQ(response.header.Get("X-Padded"), "padded value");
    }
  }
  EXPECT_EQ(upstream.Connections(), 1);
  EXPECT_EQ(transport->IdleConnections(), 1u);
  auto all = seen.All();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].Get("Host"), upstream.Address());
  EXPECT_EQ(all[0].Get("Accept"), "*/*");
  EXPECT_FALSE(all[0].Has("Accept-Encoding"));
  EXPECT_FALSE(all[0].Has("User-Agent"));
  EXPECT_FALSE(all[0].Has("Content-Length"));
}

TEST(TransportTest, SendsTheRequestTargetEscapedAsTheUrlWritesIt) {
  TestUpstream upstream(EchoTarget());
  auto transport = Plain();
  std::string base = "http://" + upstream.Address();
  struct Case {
    std::string name;
    std::string path;  // after the authority
    std::optional<std::string> set_path;  // a decoded path a hook put in place instead
    std::string want;
  };
  std::vector<Case> cases = {
      {"plain path and query", "/a/b.c?x=1&y", {}, "/a/b.c?x=1&y"},
      {"empty path", "", {}, "/"},
      {"empty query kept", "/p?", {}, "/p?"},
      {"characters a path keeps", "/a:b@c;d=e,f+g$h&i~j-k_l.m", {}, "/a:b@c;d=e,f+g$h&i~j-k_l.m"},
      {"decoded space escaped again", "/a%20b", {}, "/a%20b"},
      {"escape kept as written", "/a%2Fb?q", {}, "/a%2Fb?q"},
      {"needless escape kept", "/%61", {}, "/%61"},
      {"star as written", "/x*", {}, "/x*"},
      {"non-ASCII as written", "/\xc3\xa9", {}, "/\xc3\xa9"},
      {"raw characters a path may not hold unescaped", "/a|b{c}", {}, "/a|b{c}"},
      {"set path with a star", "/old?q=1", "/x*", "/x%2A?q=1"},
      {"set path with a space and a question mark", "/old", "/a b?c", "/a%20b%3Fc"},
      {"set path of bytes above ASCII", "/old", "/\xc3\xa9", "/%C3%A9"},
      {"set path a plain one", "/a%2Fb", "/new/path", "/new/path"},
      {"set empty path", "/old", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest("GET", base + c.path);
    if (c.set_path) {
      request->url.path = *c.set_path;
      request->url.raw_path.clear();
    }
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
    EXPECT_EQ(*got.body, "GET " + c.want);
  }
  // Every request went on the one kept-alive connection.
  EXPECT_EQ(upstream.Connections(), 1);
}

TEST(TransportTest, FramesRequestsFromTheirLengthAndSendsTheirHost) {
  Recorder seen;
  TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) {
      seen.Add(*request);
      // A chunked answer, with an extension and a trailer.
      co_await conn.Write(
          "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n");
    }
  });
  auto transport = Plain();
  std::string base = "http://" + upstream.Address();

  struct Case {
    std::string name;
    std::int64_t content_length;
    bool with_body;
    std::string want_content_length;
    bool want_chunked;
  };
  std::vector<Case> cases = {
      {"known length", 11, true, "11", false},
      {"unknown length goes chunked", -1, true, "", true},
      {"empty POST says zero", 0, false, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NewRequest("POST", base + "/upload");
    request->host = "front.example";
    request->content_length = c.content_length;
    // Stale framing in the header map must not reach the wire.
    request->header.Add("Content-Length", "999");
    request->header.Add("Transfer-Encoding", "gzip");
    std::shared_ptr<PieceBody> body;
    if (c.with_body) {
      body = std::make_shared<PieceBody>("hello world", 4);
      request->body = body;
    }
    auto got = RunAwaitable(Send(transport, request));
    ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
    EXPECT_EQ(*got.body, "hello world");
    auto& response = **got.response;
    EXPECT_EQ(response.status_code, 201);
    EXPECT_EQ(response.content_length, -1);
    EXPECT_THAT(response.transfer_encoding, ::testing::ElementsAre("chunked"));
    EXPECT_FALSE(response.header.Has("Transfer-Encoding"));
    if (body) {
      EXPECT_TRUE(body->closed);
    }

    auto all = seen.All();
    ASSERT_FALSE(all.empty());
    const auto& received = all.back();
    EXPECT_EQ(received.Get("Host"), "front.example");
    EXPECT_EQ(received.Get("Content-Length"), c.want_content_length);
    EXPECT_EQ(received.chunked, c.want_chunked);
    EXPECT_EQ(received.body, c.with_body ? "hello world" : "");
  }
  EXPECT_EQ(upstream.Connections(), 1);
}

TEST(TransportTest, SendsFieldsInOrderTrimmedWithItsOwnConnectionAndFraming) {
  Recorder seen;
  TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) {
      seen.Add(*request);
      co_await conn.Write(Ok(request->body));
    }
  });
  Options options;
  options.disable_keep_alives = true;
  auto transport = Plain(options);
  auto request = NewRequest("PUT", "http://" + upstream.Address() + "/put");
  request->header.Add("X-First", " \tpadded value\t ");
  request->header.Add("X-First", "again");
  request->header.Add("Connection", "keep-alive");
  request->header.Add("x-second", "2");
  request->content_length = -1;
  request->body = std::make_shared<PieceBody>(std::string(40000, 'z'), 7000);
  auto got = RunAwaitable(Send(transport, request));
  ASSERT_TRUE(got.response.has_value()) << got.response.error().message();
  ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
  EXPECT_EQ(*got.body, std::string(40000, 'z'));

  auto all = seen.All();
  ASSERT_EQ(all.size(), 1u);
  using Field = std::pair<std::string, std::string>;
  EXPECT_THAT(all[0].fields, ::testing::ElementsAre(Field{"Host", upstream.Address()},
                                                    Field{"X-First", "padded value"}, Field{"X-First", "again"},
                                                    Field{"x-second", "2"}, Field{"Connection", "close"},
                                                    Field{"Transfer-Encoding", "chunked"}));
  EXPECT_TRUE(all[0].chunked);
  EXPECT_EQ(all[0].method, "PUT");
  EXPECT_EQ(all[0].target, "/put");
}

TEST(TransportTest, ServesManyCoroutinesOnSeveralThreads) {
  TestUpstream upstream(EchoTarget());
  auto transport = Plain();
  constexpr int kWorkers = 24;
  constexpr int kRequests = 10;
  std::atomic<int> good{0};
  RunAwaitable(
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        std::atomic<int> running{kWorkers};
        for (int w = 0; w < kWorkers; ++w) {
          asio::co_spawn(
              executor,
              [&, w]() -> asio::awaitable<void> {
                for (int i = 0; i < kRequests; ++i) {
                  std::string target = fmt::format("/w{}/r{}", w, i);
                  auto got = co_await Send(transport, NewRequest("GET", "http://" + upstream.Address() + target));
                  if (got.body && *got.body == "GET " + target) ++good;
                }
              },
              [&](std::exception_ptr) { --running; });
        }
        co_await WaitUntil([&] { return running.load() == 0; });
      }());
  EXPECT_EQ(good.load(), kWorkers * kRequests);
  EXPECT_LE(upstream.Connections(), kWorkers);
  EXPECT_GE(transport->IdleConnections(), 1u);
}

TEST(TransportTest, RetriesAStaleConnectionWhenSendingAgainDoesNoHarm) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    bool expect_continue;  // the body waits for "100 Continue", which never comes
    bool retried;
  };
  const std::vector<Case> cases = {
      {"GET", "GET", "", false, true},
      {"DELETE", "DELETE", "", false, true},
      {"PUT with a body, sent again whole", "PUT", "data", false, true},
      {"POST without a body", "POST", "", false, false},
      {"POST whose body went out with its head", "POST", "data", false, false},
      {"POST whose body had not gone out", "POST", "data", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first connection answers once, then drops the next request
    // unanswered, as a server closing an idle connection at that moment does.
    TestUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
      int served = 0;
      while (auto head = co_await conn.ReadHead()) {
        if (conn.index() == 0 && served == 1) {
          conn.Close();
          co_return;
        }
        if (head->Get("Expect") == "100-continue") co_await conn.Write("HTTP/1.1 100 Continue\r\n\r\n");
        if (!co_await conn.ReadBody(*head)) co_return;
        ++served;
        co_await conn.Write(Ok(fmt::format("conn {} {}", conn.index(), head->body)));
      }
    });
    Options options;
    options.expect_continue_timeout = std::chrono::seconds(10);
    auto transport = Plain(options);
    auto send = [&] {
      auto request = NewRequest(c.method, "http://" + upstream.Address() + "/");
      if (!c.body.empty()) {
        request->content_length = static_cast<std::int64_t>(c.body.size());
        request->body = NewStringBody(c.body);
      }
      if (c.expect_continue) request->header.Set("Expect", "100-continue");
      return RunAwaitable(Send(transport, request));
    };
    auto first = send();
    ASSERT_TRUE(first.body.has_value());
    auto second = send();
    if (c.retried) {
      ASSERT_TRUE(second.body.has_value()) << second.response.error().message();
      EXPECT_EQ(*second.body, "conn 1 " + c.body);
    } else {
      ASSERT_FALSE(second.response.has_value());
      EXPECT_EQ(second.response.error().message(),
                "http: server closed the connection before sending a response");
    }
    EXPECT_EQ(upstream.Connections(), c.retried ? 2 : 1);
  }
}

TEST(TransportTest, AnswersOnAFreshConnectionWhenTheUpstreamClosedTheIdleOne) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "GET", ""},
      {"POST with a body", "POST", "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every connection answers one request and closes right after, without
    // saying so in its answer: the transport keeps it as idle.
    std::atomic<int> closed{0};
    Recorder seen;
    TestUpstream upstream([&](UpstreamConn& conn) -> asio::awaitable<void> {
      if (auto request = co_await conn.ReadRequest()) {
        seen.Add(*request);
        co_await conn.Write(Ok(fmt::format("conn {} {}", conn.index(), request->body)));
      }
      conn.Close();
      ++closed;
    });
    auto transport = Plain();
    auto send = [&] {
      auto request = NewRequest(c.method, "http://" + upstream.Address() + "/");
      if (!c.body.empty()) {
        request->content_length = static_cast<std::int64_t>(c.body.size());
        request->body = NewStringBody(c.body);
      }
      return RunAwaitable(Send(transport, request));
    };
    auto first = send();
    ASSERT_TRUE(first.body.has_value()) << first.body.error().message();
    EXPECT_EQ(*first.body, "conn 0 " + c.body);
    ASSERT_EQ(transport->IdleConnections(), 1u);
    ASSERT_TRUE(RunAwaitable(WaitUntil([&] { return closed.load() == 1; })));

    auto second = send();
    ASSERT_TRUE(second.response.has_value()) << second.response.error().message();
    ASSERT_TRUE(second.body.has_value()) << second.body.error().message();
    EXPECT_EQ(*second.body, "conn 1 " + c.body);
    EXPECT_EQ(upstream.Connections(), 2);
    EXPECT_EQ(seen.All().size(), 2u);
  }
}

}  // namespace
}  // namespace sealpost::ostrel::transport
