#include "ostrel/transport/transport.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ostrel/http/body.h"
#include "ostrel/transport/sync.h"
#include "support/recorded.h"
#include "tempdir.h"
#include "testca.h"
#include "transport_upstream.h"

namespace sealpost::ostrel::transport {
namespace {

namespace asio = boost::asio;
using testsupport::ReceivedRequest;
using testsupport::RunAwaitable;
using testsupport::KeyKind;
using testsupport::TestCA;
using testsupport::TestUpstream;
using testsupport::UpstreamConn;
using ::testing::HasSubstr;

std::string Ok(std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
}

// What an upstream received, from its threads to the test's.
using Recorder = testsupport::Recorded<ReceivedRequest>;

// Answers every request with its method and target.
TestUpstream::Handler EchoTarget() {
  return [](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) {
      std::string body = request->method + " " + request->target;
      if (request->method == "HEAD") {
        co_await conn.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
      } else {
        co_await conn.Write(Ok(body));
      }
    }
  };
}

RequestPtr NewRequest(std::string method, std::string_view url_text) {
  auto request = std::make_shared<Request>();
  request->method = std::move(method);
  auto parsed = url::Url::Parse(url_text);
  EXPECT_TRUE(parsed.has_value()) << url_text;
  request->url = *parsed;
  return request;
}

// Serves text in pieces of at most `piece` bytes; counts reads and closes.
class PieceBody final : public Body {
 public:
  PieceBody(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    ++reads;
    std::size_t n = std::min({buffer.size(), piece_, text_.size() - offset_});
    std::copy_n(text_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return n;
  }
  Status Close() override {
    closed = true;
    return {};
  }
  std::atomic<int> reads{0};
  std::atomic<bool> closed{false};

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// Waits (bounded) until condition holds, polling on the coroutine's executor.
asio::awaitable<bool> WaitUntil(std::function<bool()> condition) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 20000 && !condition(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return condition();
}

// A generated body of `size` bytes that, after `gate` bytes, produces more
// only once released() holds: proves the transport sends while it reads.
class GatedBody final : public Body {
 public:
  GatedBody(std::uint64_t size, std::uint64_t gate, std::function<bool()> released)
      : size_(size), gate_(gate), released_(std::move(released)) {}
  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    largest_read = std::max(largest_read, buffer.size());
    if (produced_ >= gate_ && !gate_passed_) {
      if (!co_await WaitUntil(released_)) co_return Failf("gate never opened");
      gate_passed_ = true;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - produced_));
    std::fill_n(buffer.data(), n, static_cast<char>('a' + (produced_ / 4096) % 26));
    produced_ += n;
    co_return n;
  }
  Status Close() override { return {}; }
  std::size_t largest_read = 0;

 private:
  std::uint64_t size_, gate_, produced_ = 0;
  bool gate_passed_ = false;
  std::function<bool()> released_;
};

asio::awaitable<Result<std::string>> ReadAll(const BodyPtr& body) {
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    auto n = co_await body->Read(buffer);
    if (!n) {
      (void)body->Close();
      co_return Fail(n.error());
    }
    if (*n == 0) break;
    text.append(buffer.data(), *n);
  }
  if (auto closed = body->Close(); !closed) co_return Fail(closed.error());
  co_return text;
}

struct Exchange {
  Result<ResponsePtr> response = Fail(Error("not run"));
  Result<std::string> body = Fail(Error("not read"));
};

asio::awaitable<Exchange> Send(TransportPtr transport, RequestPtr request) {
  Exchange result;
  result.response = co_await transport->RoundTrip(std::move(request));
  if (result.response) result.body = co_await ReadAll((*result.response)->body);
  co_return result;
}

TransportPtr Plain(Options options = {}) {
  auto transport = NewTransport(std::move(options));
  EXPECT_TRUE(transport.has_value());
  return *transport;
}

// A loopback port with nothing listening on it.
std::uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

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
      {"non-ASCII", "/\xc3\xa9", {}, "/%C3%A9"},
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
    auto got = RunAwaitable([&]() -> asio::awaitable<Exchange> {
      Exchange result;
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

// Sends a GET to every URL while keeping all the answers open, then reads
// every body to its end, so that all the connections go idle together.
asio::awaitable<Status> OpenAllThenFinish(TransportPtr transport, std::vector<std::string> urls) {
  std::vector<ResponsePtr> open;
  for (const auto& url : urls) {
    auto response = co_await transport->RoundTrip(NewRequest("GET", url));
    if (!response) co_return Fail(response.error());
    open.push_back(*response);
  }
  for (const auto& response : open) {
    auto body = co_await ReadAll(response->body);
    if (!body) co_return Fail(body.error());
  }
  co_return Status{};
}

TEST(TransportTest, KeepsNoMoreIdleConnectionsThanAllowed) {
  TestUpstream first(EchoTarget());
  TestUpstream second(EchoTarget());
  Options options;
  options.max_idle_per_host = 2;
  options.max_idle_total = 3;
  auto transport = Plain(options);
  // Four exchanges open at once on each upstream, then all finished.
  std::vector<std::string> urls;
  for (const TestUpstream* upstream : {&first, &second}) {
    for (int i = 0; i < 4; ++i) urls.push_back("http://" + upstream->Address() + "/");
  }
  auto finished = RunAwaitable(OpenAllThenFinish(transport, urls));
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(first.Connections(), 4);
  EXPECT_EQ(second.Connections(), 4);
  EXPECT_EQ(transport->IdleConnections(), 3u);
  // The survivors are reused.
  auto again = RunAwaitable(Send(transport, NewRequest("GET", "http://" + second.Address() + "/")));
  ASSERT_TRUE(again.body.has_value());
  EXPECT_EQ(second.Connections(), 4);
}

TEST(TransportTest, ReusesConnectionsThatCameBackAfterTheirHostWasEmptied) {
  TestUpstream upstream(EchoTarget());
  TestUpstream other(EchoTarget());
  Options options;
  options.max_idle_total = 2;
  auto transport = Plain(options);
  const std::string url = "http://" + upstream.Address() + "/";
  const std::string other_url = "http://" + other.Address() + "/";
  // Each round takes every idle connection of the host (which empties its
  // place in the pool) before any comes back; the second round also makes
  // room for the other host's connection by closing one of them.
  for (const auto& urls : std::vector<std::vector<std::string>>{{url, url}, {url, url}, {url, other_url}}) {
    auto finished = RunAwaitable(OpenAllThenFinish(transport, urls));
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
  }
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(other.Connections(), 1);
  EXPECT_EQ(transport->IdleConnections(), 2u);
  auto again = RunAwaitable(OpenAllThenFinish(transport, {url, other_url}));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(other.Connections(), 1);
}

TEST(TransportTest, PoolsHostsWithLongNamesSharingAPrefixApart) {
  TestUpstream first(EchoTarget());
  TestUpstream second(EchoTarget());
  std::string prefix;
  for (int i = 0; i < 6; ++i) prefix += "label-0123456789.";
  const std::string one = prefix + "one.test";
  const std::string two = prefix + "two.test";
  auto direct = Plain();
  std::vector<std::string> dialled;
  Options options;
  options.dial = [&](std::string network, std::string address) -> asio::awaitable<Result<Stream>> {
    dialled.push_back(address);
    std::string upstream = address.starts_with(one) ? first.Address() : second.Address();
    co_return co_await direct->Dial(std::move(network), std::move(upstream));
  };
  auto transport = Plain(options);
  for (const std::string& host : {one, two, one, two}) {
    SCOPED_TRACE(host);
    auto got = RunAwaitable(Send(transport, NewRequest("GET", "http://" + host + ":8080/")));
    ASSERT_TRUE(got.body.has_value()) << got.body.error().message();
  }
  EXPECT_THAT(dialled, ::testing::ElementsAre(one + ":8080", two + ":8080"));
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(second.Connections(), 1);
  EXPECT_EQ(transport->IdleConnections(), 2u);
}

TEST(TransportTest, MakesRoomByClosingTheOldestIdleConnectionOfTheSameHost) {
  TestUpstream upstream(EchoTarget());
  Options options;
  options.max_idle_total = 1;
  auto transport = Plain(options);
  std::string url = "http://" + upstream.Address() + "/";
  // Two exchanges open at once; the second to finish takes the only place.
  auto finished = RunAwaitable(OpenAllThenFinish(transport, {url, url}));
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
  EXPECT_EQ(upstream.Connections(), 2);
  EXPECT_EQ(transport->IdleConnections(), 1u);
  auto again = RunAwaitable(Send(transport, NewRequest("GET", url)));
  ASSERT_TRUE(again.body.has_value()) << again.body.error().message();
  EXPECT_EQ(upstream.Connections(), 2);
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

TEST(TransportTest, DropsPooledConnectionsIdleLongerThanItsLimit) {
  TestUpstream upstream([](UpstreamConn& conn) -> asio::awaitable<void> {
    while (auto request = co_await conn.ReadRequest()) co_await conn.Write(Ok(fmt::format("conn {}", conn.index())));
  });
  Options options;
  options.idle_timeout = std::chrono::milliseconds(100);
  auto transport = Plain(options);
  const std::string url = "http://" + upstream.Address() + "/";
  auto first = RunAwaitable(Send(transport, NewRequest("POST", url)));
  ASSERT_TRUE(first.body.has_value());
  EXPECT_EQ(*first.body, "conn 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A request that could not be sent twice never meets a connection that
  // has sat idle past the limit.
  auto second = RunAwaitable(Send(transport, NewRequest("POST", url)));
  ASSERT_TRUE(second.body.has_value());
  EXPECT_EQ(*second.body, "conn 1");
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

TEST(TransportTest, ClosesIdleConnectionsOfAContextThatGoesAway) {
  TestUpstream upstream(EchoTarget());
  auto transport = Plain();
  {
    asio::io_context io;
    auto future = asio::co_spawn(io, Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/")),
                                 asio::use_future);
    io.run();
    ASSERT_TRUE(future.get().body.has_value());
    EXPECT_EQ(transport->IdleConnections(), 1u);
  }
  // The connection went with its context; the transport still works on
  // another one.
  EXPECT_EQ(transport->IdleConnections(), 0u);
  auto again = RunAwaitable(Send(transport, NewRequest("GET", "http://" + upstream.Address() + "/2")));
  ASSERT_TRUE(again.body.has_value());
  EXPECT_EQ(upstream.Connections(), 2);
}

TEST(SyncClientTest, AnswersBlockingCallersFromSeveralThreads) {
  TestUpstream upstream(EchoTarget());
  auto client = SyncClient::Create({});
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string target = fmt::format("/t{}/{}", t, i);
        auto reply = (*client)->Do(NewRequest("GET", "http://" + upstream.Address() + target));
        if (reply && reply->body == "GET " + target && reply->response->status_code == 200) ++good;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(good.load(), 20);
  EXPECT_LE(upstream.Connections(), 4);

  auto too_long = (*client)->Do(NewRequest("GET", "http://" + upstream.Address() + "/0123456789"), 5);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "http: response body longer than 5 bytes");
}

}  // namespace
}  // namespace sealpost::ostrel::transport
