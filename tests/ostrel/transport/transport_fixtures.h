#pragma once
// What the transport's tests share: bodies that serve or gate their bytes,
// upstream answers, one round trip with its body read.

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <limits>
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
#include "ostrel/transport/transport.h"
#include "ostrel/transport/sync.h"
#include "support/recorded.h"
#include "tempdir.h"
#include "testca.h"
#include "transport_upstream.h"

namespace sealpost::ostrel::transport {

namespace asio = boost::asio;
using testsupport::ReceivedRequest;
using testsupport::RunAwaitable;
using testsupport::KeyKind;
using testsupport::TestCA;
using testsupport::TestUpstream;
using testsupport::UpstreamConn;
using ::testing::HasSubstr;

inline std::string Ok(std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n{}", body.size(), extra, body);
}

// What an upstream received, from its threads to the test's.
using Recorder = testsupport::Recorded<ReceivedRequest>;

// Answers every request with its method and target.
inline TestUpstream::Handler EchoTarget() {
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

inline RequestPtr NewRequest(std::string method, std::string_view url_text) {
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
inline asio::awaitable<bool> WaitUntil(std::function<bool()> condition) {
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

// The whole body, closed after: the transport's own reader, without a limit.
inline asio::awaitable<Result<std::string>> ReadAll(const BodyPtr& body) {
  return ReadBody(body, std::numeric_limits<std::size_t>::max(), "");
}

struct RoundTripped {
  Result<ResponsePtr> response = Fail(Error("not run"));
  Result<std::string> body = Fail(Error("not read"));
};

inline asio::awaitable<RoundTripped> Send(TransportPtr transport, RequestPtr request) {
  RoundTripped result;
  result.response = co_await transport->RoundTrip(std::move(request));
  if (result.response) result.body = co_await ReadAll((*result.response)->body);
  co_return result;
}

inline TransportPtr Plain(Options options = {}) {
  auto transport = NewTransport(std::move(options));
  EXPECT_TRUE(transport.has_value());
  return *transport;
}

// A loopback port with nothing listening on it.
inline std::uint16_t ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Sends a GET to every URL while keeping all the answers open, then reads
// every body to its end, so that all the connections go idle together.
inline asio::awaitable<Status> OpenAllThenFinish(TransportPtr transport, std::vector<std::string> urls) {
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

}  // namespace sealpost::ostrel::transport
