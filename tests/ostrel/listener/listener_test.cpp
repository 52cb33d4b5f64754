#include "ostrel/listener/listener.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/http/body.h"
#include "ostrel/http/readheader.h"
#include "ostrel/serving.h"
#include "support/client.h"
#include "support/plainlines.h"

namespace sealpost::ostrel {
namespace {

using ::testing::HasSubstr;

boost::asio::awaitable<Result<std::string>> ReadAll(const BodyPtr& body) {
  std::string out;
  if (!body) co_return out;
  std::array<char, 4096> piece;
  for (;;) {
    auto n = co_await body->Read(piece);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    out.append(piece.data(), *n);
  }
}

// Answers with the request's target and body; a few targets ask for more.
struct Echo {
  std::mutex mutex;
  std::vector<std::string> body_errors;

  HttpHandler handler() {
    return [this](ResponseWriter& w, RequestPtr r) -> boost::asio::awaitable<void> {
      if (r->url.path == "/hijack") {
        auto conn = w.Hijack();
        if (!conn) co_return;
        (void)co_await (*conn)->Write("HTTP/1.0 200 OK\r\n\r\n");
        std::array<char, 64> piece;
        for (;;) {
          auto n = co_await (*conn)->ReadSome(piece);
          if (!n || *n == 0) break;
          if (!co_await (*conn)->Write(std::string_view(piece.data(), *n))) break;
        }
        (*conn)->Close();
        co_return;
      }
      auto body = co_await ReadAll(r->body);
      if (!body) {
        std::lock_guard lock(mutex);
        body_errors.push_back(body.error().message());
        co_return;
      }
      if (r->url.path == "/big") {
        w.header().Set("Content-Type", "text/plain");
        (void)co_await w.Write(std::string(100000, 'b'));
        co_return;
      }
      if (r->url.path == "/204") {
        w.WriteHeader(204);
        (void)co_await w.Write("not sent");
        co_return;
      }
      if (r->url.path == "/fields") {
        std::string names;
        for (const auto& field : r->header.Fields()) names += field.name + "=" + std::to_string(field.value.size()) + " ";
        (void)co_await w.Write(names);
        co_return;
      }
      if (r->url.path == "/inject") {
        w.header().Add("X-Value", "a\r\nInjected: 1");
        w.header().Add("Bad Name", "x");
      }
      (void)co_await w.Write(r->method + " " + r->request_uri + " " + *body);
    };
  }
};

TEST(Listener, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  Echo echo;
  Serving serving(echo.handler());
  support::RawConn conn(serving.Port());
  conn.Send(
      "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /3 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  for (std::string want : {"GET /1 ", "POST /2 hello", "POST /3 abcde"}) {
    auto response = conn.Read();
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.body, want);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(want.size()));
  }
  conn.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  auto big = conn.Read();
  EXPECT_EQ(big.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big.body.size(), 100000u);
  EXPECT_FALSE(big.has("Content-Length"));
}

// Idle connections give their read buffers back to their thread and take
// one again when their client sends: each must still read only its own
// bytes, whether its next head comes whole, in pieces, or with a body that
// arrives while the other connections come and go.
TEST(Listener, ConnectionsThatWaitBetweenRequestsReadOnlyTheirOwnBytes) {
  Echo echo;
  Serving serving(echo.handler());
  constexpr int kConns = 16;
  std::vector<std::unique_ptr<support::RawConn>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(std::make_unique<support::RawConn>(serving.Port()));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> bodies;
    for (int i = 0; i < kConns; ++i) {
      bodies.push_back(std::string(100 + 37 * i, static_cast<char>('a' + (i + round) % 26)));
      const std::string head = "POST /r" + std::to_string(round) + "c" + std::to_string(i) +
                               " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(bodies[i].size()) +
                               "\r\n\r\n";
      // Round 1 sends each head in two pieces; the others send it whole. The
      // body's second half waits until every connection has sent its first.
      if (round == 1) {
        ASSERT_TRUE(conns[i]->Send(head.substr(0, 9)));
        ASSERT_TRUE(conns[i]->Send(head.substr(9)));
      } else {
        ASSERT_TRUE(conns[i]->Send(head));
      }
      ASSERT_TRUE(conns[i]->Send(std::string_view(bodies[i]).substr(0, 50)));
    }
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(conns[i]->Send(std::string_view(bodies[i]).substr(50)));
    for (int i = 0; i < kConns; ++i) {
      auto response = conns[i]->Read();
      ASSERT_TRUE(response.ok) << response.error;
      EXPECT_EQ(response.body, "POST /r" + std::to_string(round) + "c" + std::to_string(i) + " " + bodies[i]);
    }
  }
  {
    SCOPED_TRACE("bytes a closed connection left unread reach no later connection");
    for (int i = 0; i < kConns; ++i) {
      support::RawConn closing(serving.Port());
      ASSERT_TRUE(closing.Send("GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nNOT HTTP AT ALL\r\n\r\n"));
      EXPECT_EQ(closing.Read().body, "GET /last ");
      EXPECT_TRUE(closing.PeerClosed());
    }
    for (int i = 0; i < kConns; ++i) {
      support::RawConn fresh(serving.Port());
      ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto response = fresh.Read();
      ASSERT_TRUE(response.ok) << response.error;
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, "GET /fresh ");
    }
  }
  std::lock_guard lock(echo.mutex);
  EXPECT_THAT(echo.body_errors, ::testing::IsEmpty());
}

TEST(Listener, ExpectContinueSentWhenTheBodyIsRead) {
  Echo echo;
  Serving serving(echo.handler());
  support::RawConn conn(serving.Port());
  conn.Send("PUT /up HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = conn.Read();
  ASSERT_TRUE(interim.ok) << interim.error;
  EXPECT_EQ(interim.status, 100);
  conn.Send("data");
  auto response = conn.Read();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "PUT /up data");
}

TEST(Listener, Http10ClientsAndBodilessAnswers) {
  Echo echo;
  Serving serving(echo.handler());
  {
    SCOPED_TRACE("HTTP/1.0: no chunking, closed after the answer");
    support::RawConn conn(serving.Port());
    conn.Send("GET /big HTTP/1.0\r\n\r\n");
    auto response = conn.Read();
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_FALSE(response.has("Transfer-Encoding"));
    EXPECT_EQ(response.body.size(), 100000u);
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    SCOPED_TRACE("HTTP/1.0 keep-alive");
    support::RawConn conn(serving.Port());
    conn.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n");
    auto first = conn.Read();
    EXPECT_EQ(first.header("Connection"), "keep-alive");
    EXPECT_EQ(first.body, "GET /a ");
    EXPECT_EQ(conn.Read().body, "GET /b ");
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    SCOPED_TRACE("HEAD and 204 carry no body; the connection stays usable");
    support::RawConn conn(serving.Port());
    conn.Send("HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n");
    auto head = conn.Read(/*head_request=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    conn.Send("GET /204 HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\nHost: a\r\n\r\n");
    auto empty = conn.Read();
    EXPECT_EQ(empty.status, 204);
    EXPECT_FALSE(empty.has("Content-Length"));
    EXPECT_FALSE(empty.has("Transfer-Encoding"));
    EXPECT_EQ(conn.Read().body, "GET /after ");
  }
}

TEST(Listener, BadRequestsAreRefusedAndClosed) {
  Echo echo;
  Serving serving(echo.handler());
  struct Case {
    std::string name;
    std::string bytes;
    int want_status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"garbage", "\x16\x03\x01 garbage bytes\r\n\r\n", 400},
      {"no colon in a field", "GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400},
      {"CR inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\rInjected: 1\r\n\r\n", 400},
      {"LF inside a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: one\nInjected: 1\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"conflicting framing", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"header block over 1 MiB", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(kMaxHeaderBytes + 10, 'v') + "\r\n\r\n",
       431},
      {"a framing field over 64 KiB", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + std::string(100 * 1024, 't') + "\r\n\r\n",
       431},
      {"a long field that is not a field", "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(100 * 1024, 't') + "\r\n\r\n", 400},
      {"truncated head", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawConn conn(serving.Port());
    conn.Send(c.bytes);
    conn.ShutdownWrite();
    if (c.want_status == 0) {
      EXPECT_EQ(conn.ReadToClose(), "");
      continue;
    }
    auto response = conn.Read();
    ASSERT_TRUE(response.ok) << response.error;
    EXPECT_EQ(response.status, c.want_status);
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_TRUE(conn.PeerClosed());
  }
  // The server goes on serving.
  support::RawConn conn(serving.Port());
  conn.Send("GET /still HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(conn.Read().body, "GET /still ");
}

// Header fields too long for the parser's own storage (a large bearer token)
// still reach the handler whole and in their place among the others.
TEST(Listener, LongFieldsReachTheHandlerInOrder) {
  Echo echo;
  Serving serving(echo.handler());
  support::RawConn conn(serving.Port());
  const std::string token(100 * 1024, 't');
  conn.Send("GET /fields HTTP/1.1\r\nHost: a\r\nX-First: 1\r\nAuthorization: Bearer " + token +
            "\r\nX-Last: 22\r\nX-Long:  " + std::string(70 * 1024, 'v') + "  \r\n\r\n"
            "GET /still HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = conn.Read();
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, fmt::format("X-First=1 Authorization={} X-Last=2 X-Long={} ", token.size() + 7, 70 * 1024));
  // The connection stays usable for the request behind it.
  EXPECT_EQ(conn.Read().body, "GET /still ");
}

TEST(Listener, HeaderInjectionFromHandlersIsNeutralised) {
  Echo echo;
  Serving serving(echo.handler());
  support::RawConn conn(serving.Port());
  conn.Send("GET /inject HTTP/1.1\r\nHost: a\r\n\r\n");
  auto response = conn.Read();
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_FALSE(response.has("Injected"));
  EXPECT_FALSE(response.has("Bad Name"));
  EXPECT_EQ(response.header("X-Value"), "a  Injected: 1");
}

TEST(Listener, ClientGoneMidBodyAffectsOnlyItsExchange) {
  Echo echo;
  Serving serving(echo.handler());
  {
    support::RawConn conn(serving.Port());
    conn.Send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\nonly a little");
  }
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(echo.mutex);
      if (!echo.body_errors.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(echo.mutex);
    ASSERT_EQ(echo.body_errors.size(), 1u);
    EXPECT_THAT(echo.body_errors[0], HasSubstr("read request body"));
  }
  support::RawConn conn(serving.Port());
  conn.Send("GET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(conn.Read().body, "GET /next ");
}

TEST(Listener, HijackedConnectionGetsBufferedBytesAndOutlivesTheStop) {
  Echo echo;
  Serving serving(echo.handler());
  support::RawConn conn(serving.Port());
  conn.Send("CONNECT /hijack HTTP/1.1\r\nHost: a\r\n\r\nping");
  const std::string want = "HTTP/1.0 200 OK\r\n\r\nping";
  EXPECT_EQ(conn.ReadExactly(want.size()), want);
  // A stop without time limit would wait forever for a connection it still tracked.
  serving.Stop(std::chrono::seconds(0));
  EXPECT_TRUE(serving.served());
  conn.Send("after the stop");
  EXPECT_EQ(conn.ReadExactly(14), "after the stop");
  conn.ShutdownWrite();
  EXPECT_TRUE(conn.PeerClosed());
}

// A connection task ended by an exception: the plain logger names the
// client and the reason, that connection closes, and others are served.
TEST(Listener, ExceptionEndingAConnectionTaskIsLoggedAndClosesOnlyIt) {
  support::PlainLines plain;
  Echo echo;
  auto echoing = echo.handler();
  Serving serving([echoing](ResponseWriter& w, RequestPtr r) -> boost::asio::awaitable<void> {
    if (r->url.path == "/throw") throw std::runtime_error("handler blew up");
    co_await echoing(w, std::move(r));
  });
  support::RawConn failing(serving.Port());
  ASSERT_TRUE(failing.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(failing.PeerClosed());
  ASSERT_TRUE(plain.WaitFor("handler blew up"));
  EXPECT_TRUE(std::regex_search(plain.Text(),
                                std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: handler blew up\n)")))
      << plain.Text();

  support::RawConn other(serving.Port());
  ASSERT_TRUE(other.Send("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto response = other.Read();
  ASSERT_TRUE(response.ok) << response.error;
  EXPECT_EQ(response.body, "GET /ok ");
}

// With no descriptor free for the accepted socket the listener tells of it
// on the plain logger and closes the waiting connection (with a descriptor
// it keeps spare for this) instead of leaving it in the backlog; once
// descriptors are free again, new connections are served.
TEST(Listener, OutOfDescriptorsWaitingConnectionsAreClosedAndLaterOnesServed) {
  support::PlainLines plain;
  Echo echo;
  Serving serving(echo.handler());
  // Servers of earlier tests may still be giving their descriptors back: a
  // descriptor freed after the filling below would let the accept succeed.
  for (int i = 0, last = -1, now = 0; i < 50 && (now = support::OpenDescriptors()) != last; ++i) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(support::OpenDescriptors() + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; fillers.size() < 1000 && (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());  // the client's own socket takes this one
  fillers.pop_back();
  support::RawConn conn(serving.Port());
  ASSERT_TRUE(conn.connected());
  const bool logged = plain.WaitFor(
      "http: Accept error: Too many open files; closing waiting connections until descriptors are free\n");
  const bool closed = conn.PeerClosed();
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(logged) << plain.Text();
  EXPECT_TRUE(closed);
  // A connection that was already waiting when the descriptors came back
  // may still be shed; the ones after it are served.
  std::string served;
  for (int attempt = 0; attempt < 20 && served.empty(); ++attempt) {
    support::RawConn later(serving.Port());
    if (!later.Send("GET /later HTTP/1.1\r\nHost: a\r\n\r\n")) continue;
    auto response = later.Read();
    if (response.ok) served = response.body;
  }
  EXPECT_EQ(served, "GET /later ");
}

TEST(Listener, ManyConnectionsAndNoDescriptorLeft) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const int connections = limit.rlim_cur >= 8192 ? 2000 : 300;

  Echo echo;
  Serving serving(echo.handler());
  const int baseline = support::OpenDescriptors();
  {
    std::vector<std::unique_ptr<support::RawConn>> open;
    for (int i = 0; i < connections; ++i) {
      open.push_back(std::make_unique<support::RawConn>(serving.Port()));
      ASSERT_TRUE(open.back()->connected());
      ASSERT_TRUE(open.back()->Send("GET /n HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    for (auto& conn : open) {
      auto response = conn->Read();
      ASSERT_TRUE(response.ok) << response.error;
      ASSERT_EQ(response.body, "GET /n ");
    }
  }
  int now = support::OpenDescriptors();
  for (int i = 0; i < 500 && now > baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = support::OpenDescriptors();
  }
  EXPECT_EQ(now, baseline);
}

}  // namespace
}  // namespace sealpost::ostrel
