#include "ostrel/transport/exchange.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "ostrel/http/body.h"
#include "ostrel/http/chunked.h"
#include "ostrel/http/framing.h"
#include "ostrel/http/readheader.h"
#include "ostrel/transport/detail.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Larger heads are refused; common servers allow far less.
constexpr std::uint32_t kMaxResponseHeaderBytes = 1 << 20;
// Response bytes are read from the upstream in pieces of at most this size.
constexpr std::size_t kReadSize = 64 * 1024;
// Request body pieces are copied through a buffer of this size.
constexpr std::size_t kRequestBodyBuffer = 32 * 1024;

// The response body: reads from the connection through the parser that read
// the head (the connection's own, used only while the body holds the
// connection). Once the body ends, the connection goes back to the pool
// (when the exchange left it reusable); closing earlier discards it.
class UpstreamBody final : public Body {
 public:
  // pause: the longest wait for the next piece (zero: no limit).
  UpstreamBody(std::shared_ptr<ConnectionHome> home, UpstreamConnectionPtr conn, bool reusable, std::chrono::nanoseconds pause)
      : home_(std::move(home)), conn_(std::move(conn)), reusable_(reusable), pause_(pause) {
    parser().eager(true);  // parse a chunk's data together with its header
    if (parser().is_done()) Finish();
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (error_) co_return Fail(*error_);
    while (!done_ && !buffer.empty()) {
      if (!conn_) co_return Failf("http: read on closed response body");
      parser().Output(buffer.data(), buffer.size());
      // Bytes already buffered are parsed here and now: going through an
      // asynchronous read for them would complete by a post, which costs a
      // thread wake-up on a multi-threaded context.
      error_code ec;
      if (conn_->buffer.size() == 0 || need_more_) ec = co_await Fill();
      need_more_ = false;
      if (!ec && conn_->buffer.size() != 0) {
        std::size_t used = parser().put(conn_->buffer.data(), ec);
        conn_->buffer.consume(used);
        if (ec == http::error::need_more) {
          // What is buffered ends inside a chunk header: read more first.
          ec = {};
          need_more_ = true;
        }
      }
      std::size_t n = buffer.size() - parser().Room();
      parser().Output(nullptr, 0);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        error_ = conn_->TimedOut() ? ErrUpstreamTimeout() : Error(BodyErrorText(ec));
        conn_.reset();
        done_ = true;
        co_return Fail(*error_);
      }
      if (parser().is_done()) Finish();
      if (n > 0) co_return n;
    }
    co_return 0;
  }

  bool Buffered() const override { return done_ || error_ || (conn_ && conn_->buffer.size() != 0 && !need_more_); }

  Status Close() override {
    conn_.reset();  // a body not read whole leaves the connection unusable
    done_ = true;
    return {};
  }

 private:
  ResponseParser& parser() { return *conn_->parser; }

  // Reads what the upstream has sent into the connection's buffer; the end
  // of the stream ends a body that runs until close (and is an error for
  // any other).
  asio::awaitable<error_code> Fill() {
    conn_->Limit(pause_);
    auto [ec, n] = co_await WithStream(*conn_, [this](auto& stream) {
      return stream.async_read_some(conn_->buffer.prepare(kReadSize), asio::as_tuple(asio::use_awaitable));
    });
    conn_->Unlimit();
    conn_->buffer.commit(n);
    if (IsEndOfStream(ec)) parser().put_eof(ec);
    co_return ec;
  }

  void Finish() {
    done_ = true;
    if (reusable_ && conn_) home_->Put(std::move(conn_));
    conn_.reset();
  }

  std::string BodyErrorText(const error_code& ec) const {
    if (ec == http::error::partial_message || IsEndOfStream(ec)) return "unexpected EOF";
    if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
      return fmt::format("ostrel: malformed response body: {}", ec.message());
    }
    return detail::ReadErrorText(conn_->Lowest(), ec);
  }

  const std::shared_ptr<ConnectionHome> home_;
  UpstreamConnectionPtr conn_;
  const bool reusable_;
  const std::chrono::nanoseconds pause_;
  bool done_ = false;
  bool need_more_ = false;
  std::optional<Error> error_;
};

// The body of a 101 answer: empty, since what follows the head belongs to
// the protocol the upstream switched to. It keeps the connection (with the
// bytes read past the head) for whoever carries that protocol on; a close
// before that drops it.
class SwitchedBody final : public Body {
 public:
  explicit SwitchedBody(UpstreamConnectionPtr conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<char>) override { co_return 0; }
  bool Buffered() const override { return true; }
  Status Close() override {
    conn_.reset();
    return {};
  }

  UpstreamConnectionPtr Take() { return std::move(conn_); }

 private:
  UpstreamConnectionPtr conn_;
};

// At most: the head, a chunk's size line, its data and the line end after it.
using Pieces = std::array<asio::const_buffer, 4>;

// Writes the pieces as one message: gathered in one system call on a plain
// stream, joined into one record on a TLS stream.
template <typename S>
auto WritePieces(S& stream, const Pieces& pieces) {
  return asio::async_write(stream, pieces, asio::as_tuple(asio::use_awaitable));
}

// The head alone: the body waits for "100 Continue".
template <typename S>
asio::awaitable<Status> WriteHeader(S& stream, const RequestHead& out) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out.text), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(Error(detail::WriteErrorText(beast::get_lowest_layer(stream), ec)));
  co_return Status{};
}

// Streams the request body (or, without one, ends the message); a head not
// yet sent goes out with the first piece. consumed: a body byte was read;
// started: a piece of the body, or its end, went toward the upstream. A
// failure to write to the upstream (rather than to read the body) sets
// write_failed.
template <typename S>
asio::awaitable<Status> WriteBody(S& stream, const RequestHead& out, bool head_sent, const BodyPtr& body,
                                  bool& consumed, bool& started, bool& write_failed) {
  auto head = [&]() {
    return head_sent ? asio::const_buffer() : asio::buffer(out.text);
  };
  auto failed = [&](const error_code& ec) {
    write_failed = true;
    return Fail(Error(detail::WriteErrorText(beast::get_lowest_layer(stream), ec)));
  };
  if (out.has_body) {
    std::vector<char> buffer(kRequestBodyBuffer);
    std::int64_t sent = 0;
    while (out.chunked || sent < out.length) {
      std::size_t want = buffer.size();
      if (!out.chunked) want = static_cast<std::size_t>(std::min<std::int64_t>(want, out.length - sent));
      auto n = co_await body->Read(std::span(buffer.data(), want));
      if (!n) co_return Fail(n.error().Wrap("http: reading the request body"));
      if (*n == 0) break;
      consumed = true;
      sent += static_cast<std::int64_t>(*n);
      const ChunkSizeLine size_line(*n);
      Pieces pieces{head(), asio::const_buffer(), asio::buffer(buffer.data(), *n), asio::const_buffer()};
      if (out.chunked) {
        pieces[1] = asio::buffer(size_line.view());
        pieces[3] = asio::buffer(kChunkEnd);
      }
      started = true;
      auto [ec, written] = co_await WritePieces(stream, pieces);
      if (ec) co_return failed(ec);
      head_sent = true;
    }
    if (!out.chunked && sent < out.length) {
      co_return Failf("http: ContentLength={} with Body length {}", out.length, sent);
    }
  }
  Pieces pieces{head(), out.chunked ? asio::buffer(kLastChunk) : asio::const_buffer(), asio::const_buffer(),
                asio::const_buffer()};
  if (asio::buffer_size(pieces) != 0) {
    started = started || out.has_body;
    auto [ec, written] = co_await WritePieces(stream, pieces);
    if (ec) co_return failed(ec);
  }
  co_return Status{};
}

// A fresh parser for the connection's next response head.
ResponseParser* NewParser(UpstreamConnection& conn, bool head_request) {
  ResponseParser& parser = conn.parser.emplace();
  auto& beast_parser = parser.beast_parser();
  beast_parser.header_limit(kMaxResponseHeaderBytes);
  beast_parser.body_limit(boost::none);
  if (head_request) beast_parser.skip(true);
  return &parser;
}

// Why reading a response head failed, received telling whether any byte of
// it had come.
Error HeadError(const Stream& stream, const error_code& ec, bool received) {
  if (!received && IsEndOfStream(ec)) {
    return Error("http: server closed the connection before sending a response");
  }
  if (ec == http::error::header_limit) {
    return Errorf("ostrel: server response headers exceeded {} bytes; aborted", kMaxResponseHeaderBytes);
  }
  if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    return Errorf("ostrel: malformed HTTP response: {}", ec.message());
  }
  return Error(detail::ReadErrorText(stream, ec));
}

// An answer that another head follows (101 ends the exchange instead).
bool Informational(int status) { return status >= 100 && status < 200 && status != 101; }

// Whether the connection may carry another exchange after this one.
bool Reusable(const ResponseParser& parser, bool keep_alive, bool body_sent) {
  return keep_alive && body_sent && parser.keep_alive() && !parser.need_eof() && parser.status_code != 101;
}

// Reads response heads until a final one; informational answers are
// skipped ("100 Continue" is reported through on_continue). received tells
// whether any byte of an answer came.
template <typename S, typename OnContinue>
asio::awaitable<Result<ResponseParser*>> ReadHead(S& stream, UpstreamConnection& conn, bool head_request, bool& received,
                                                  OnContinue on_continue) {
  for (;;) {
    ResponseParser* parser = NewParser(conn, head_request);
    const bool had_bytes = conn.buffer.size() != 0;
    error_code ec;
    bool settled = false;
    if (!had_bytes) {
      auto [read_ec, got] = co_await stream.async_read_some(conn.buffer.prepare(kReadSize),
                                                            asio::as_tuple(asio::use_awaitable));
      conn.buffer.commit(got);
      if (got == 0 && read_ec) {
        ec = read_ec == asio::error::eof ? error_code(http::error::end_of_stream) : read_ec;
        settled = true;
      }
    }
    // The usual head, whole in the first read, is read without Beast; any
    // other goes on to Beast's parser, from the same bytes.
    if (!settled && parser->ReadSimpleHead(conn.buffer, head_request)) {
      received = true;
      co_return parser;
    }
    if (!settled && !ParseBufferedHeader(conn.buffer, parser->beast_parser(), ec)) {
      auto [read_ec, n] = co_await ReadHeader(stream, conn.buffer, parser->beast_parser());
      ec = read_ec;
    }
    if (had_bytes || parser->got_some()) received = true;
    if (ec) co_return Fail(HeadError(beast::get_lowest_layer(stream), ec, received));
    if (Informational(parser->status_code)) {
      if (parser->status_code == 100) on_continue();
      continue;
    }
    co_return parser;
  }
}

template <typename S>
asio::awaitable<Exchanged> ExchangeOn(S& stream, UpstreamConnection& conn, const RequestHead& out, const BodyPtr& body,
                                      bool keep_alive, std::chrono::nanoseconds head_timeout) {
  Exchanged result;
  bool received = false;
  bool consumed = false;
  bool started = false;
  auto finish = [&](Result<ResponseParser*> head, bool body_sent) {
    result.replayable = !received && !consumed;
    result.received = received;
    result.body_started = started;
    if (head) result.reusable = Reusable(**head, keep_alive, body_sent);
    result.head = std::move(head);
    return std::move(result);
  };

  bool write_failed = false;
  Status written;
  if (out.has_body) {
    // The head goes out with the first piece of the body, in one write.
    written = co_await WriteBody(stream, out, false, body, consumed, started, write_failed);
  } else {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out.text), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      write_failed = true;
      written = Fail(Error(detail::WriteErrorText(beast::get_lowest_layer(stream), ec)));
    }
  }
  if (!written) {
    if (write_failed) {
      // An upstream may answer early (413 to a large upload) and stop
      // reading; its answer is worth more than our write error.
      conn.Limit(head_timeout);
      auto head = co_await ReadHead(stream, conn, out.head_method, received, [] {});
      if (head) co_return finish(std::move(head), false);
    }
    co_return finish(Fail(written.error()), false);
  }
  // The request is out: the upstream's time to answer starts (RoundTrip ends it).
  conn.Limit(head_timeout);
  co_return finish(co_await ReadHead(stream, conn, out.head_method, received, [] {}), true);
}

template <typename S>
asio::awaitable<Exchanged> ExchangeExpectingContinueOn(S& stream, UpstreamConnection& conn, const RequestHead& out,
                                                       const BodyPtr& body, bool keep_alive,
                                                       std::chrono::nanoseconds wait,
                                                       std::chrono::nanoseconds head_timeout) {
  auto executor = co_await asio::this_coro::executor;
  Exchanged result;
  if (auto written = co_await WriteHeader(stream, out); !written) {
    result.head = Fail(written.error());
    result.replayable = true;
    co_return result;
  }

  struct Shared {
    explicit Shared(const asio::any_io_executor& executor) : wait(executor), finished(executor) {}
    asio::steady_timer wait;      // cancelled by the reader on "100 Continue" or a final head
    asio::steady_timer finished;  // cancelled by the reader once it is done
    bool got_continue = false;
    bool done = false;
    bool received = false;
    Result<ResponseParser*> head = Fail(Error("no response"));
  };
  auto shared = std::make_shared<Shared>(executor);
  shared->wait.expires_after(wait);
  shared->finished.expires_at(Clock::time_point::max());

  asio::co_spawn(
      executor,
      [&stream, &conn, &out, shared]() -> asio::awaitable<void> {
        shared->head = co_await ReadHead(stream, conn, out.head_method, shared->received, [&] {
          shared->got_continue = true;
          shared->wait.cancel();
        });
      },
      [shared](std::exception_ptr error) {
        if (error) shared->head = Fail(Error("http: reading the response head failed"));
        shared->done = true;
        shared->wait.cancel();
        shared->finished.cancel();
      });

  if (!shared->got_continue && !shared->done) {
    co_await shared->wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  bool body_sent = false;
  bool consumed = false;
  bool started = false;
  Status written;
  if (!shared->done || shared->got_continue) {
    bool write_failed = false;
    written = co_await WriteBody(stream, out, true, body, consumed, started, write_failed);
    body_sent = written.has_value();
  }
  if (!shared->done) {
    conn.Limit(head_timeout);
    if (!written) {
      // The head reader is still waiting; unblock it by closing the socket.
      error_code ignored;
      beast::get_lowest_layer(stream).shutdown(Stream::shutdown_both, ignored);
    }
    co_await shared->finished.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  result.replayable = !shared->received && !consumed;
  result.received = shared->received;
  result.body_started = started;
  if (!written && !shared->head) {
    result.head = Fail(written.error());
    co_return result;
  }
  if (shared->head) result.reusable = Reusable(**shared->head, keep_alive, body_sent);
  result.head = std::move(shared->head);
  co_return result;
}

}  // namespace

// Both hand over the exchange's own awaitable: no frame of their own.
asio::awaitable<Exchanged> Exchange(UpstreamConnection& conn, const RequestHead& out, const BodyPtr& body, bool keep_alive,
                                    std::chrono::nanoseconds head_timeout) {
  return WithStream(conn, [&](auto& stream) { return ExchangeOn(stream, conn, out, body, keep_alive, head_timeout); });
}

asio::awaitable<Exchanged> ExchangeExpectingContinue(UpstreamConnection& conn, const RequestHead& out, const BodyPtr& body,
                                                     bool keep_alive, std::chrono::nanoseconds wait,
                                                     std::chrono::nanoseconds head_timeout) {
  return WithStream(conn, [&](auto& stream) {
    return ExchangeExpectingContinueOn(stream, conn, out, body, keep_alive, wait, head_timeout);
  });
}

ResponsePtr TakeResponse(const RequestPtr& request, std::shared_ptr<ConnectionHome> home, UpstreamConnectionPtr conn, bool reusable,
                         bool head_request, std::chrono::nanoseconds pause) {
  ResponseParser& parser = *conn->parser;
  auto response = std::make_shared<Response>();
  response->status_code = parser.status_code;
  response->status = std::move(parser.status);
  response->proto_major = parser.version / 10;
  response->proto_minor = parser.version % 10;
  response->header = std::move(parser.header);
  if (parser.chunked()) {
    response->transfer_encoding = {"chunked"};
    response->header.Del("Content-Length");
  }
  if (auto length = parser.content_length(); length && !parser.chunked()) {
    response->content_length = static_cast<std::int64_t>(*length);
  } else if (!parser.chunked() && parser.is_done() && !head_request) {
    response->content_length = 0;
  } else {
    response->content_length = -1;
  }
  if (head_request && parser.content_length_text) {
    try {
      response->content_length = std::stoll(*parser.content_length_text);
    } catch (const std::exception&) {
      response->content_length = -1;
    }
  }
  response->request = request;
  if (response->status_code == 101) {
    conn->parser.reset();
    response->body = std::make_shared<SwitchedBody>(std::move(conn));
    return response;
  }
  response->body = std::make_shared<UpstreamBody>(std::move(home), std::move(conn), reusable, pause);
  return response;
}

UpstreamConnectionPtr TakeSwitchedConnection(Response& response) {
  auto* switched = dynamic_cast<SwitchedBody*>(response.body.get());
  return switched != nullptr ? switched->Take() : nullptr;
}

}  // namespace sealpost::ostrel::transport
