#pragma once
// A message body read through its own Beast parser from the stream it arrived
// on: the request body of the listener and of intercepted tunnels, and the
// answers read from a plain-HTTP tunnel's target. Valid while its exchange
// lasts; Detach makes later reads fail, so a handler that kept the body cannot
// read the next message's bytes through it.

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "error/error.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/http/body.h"
#include "ostrel/http/readheader.h"

namespace sealpost::ostrel {

// A parser that writes body bytes into a window of its own rather than into
// a buffer_body message: Output(data, size) sets the window, Room() tells
// what is left of it.
template <typename P>
concept WindowParser = requires(P& parser, char* data, std::size_t size) {
  parser.Output(data, size);
  { parser.Room() } -> std::convertible_to<std::size_t>;
};

// The body half of such a parser, for parsers that read their heads
// straight into the engine's own messages: each body or chunk piece is
// copied into the window, and need_buffer asks for a new one once it is full
// (or before one was given).
template <bool isRequest>
class BodyWindowParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  void Output(char* data, std::size_t size) {
    out_ = data;
    room_ = size;
  }
  std::size_t Room() const { return room_; }

 private:
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override { return copy(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code& ec) override {
    return copy(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t copy(boost::beast::string_view body, boost::system::error_code& ec) {
    if (out_ == nullptr) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), room_);
    if (n != 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n != body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  char* out_ = nullptr;
  std::size_t room_ = 0;
};

template <typename Stream, bool isRequest,
          typename ParserT = boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>>
class ParserBody final : public Body {
 public:
  using Parser = ParserT;

  // keep: what stream, buffer and parser live in, held for a read that is
  // still under way when the exchange ends.
  ParserBody(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
             std::vector<std::shared_ptr<void>> keep = {})
      : stream_(&stream), buffer_(&buffer), parser_(&parser), expect_continue_(expect_continue), keep_(std::move(keep)) {}

  boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> out) override {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
    if (stream_ == nullptr) co_return Failf("http: invalid Read on closed Body");
    if (failed_) co_return Fail(*failed_);
    if (out.empty()) co_return 0;
    if (expect_continue_ && !continue_sent_) {
      // The client waits for this before it sends a body announced with
      // "Expect: 100-continue"; it is owed once the body is wanted.
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue), kTuple);
      if (ec) co_return fail(ec);
    }
    // Beast reads no more than the buffer's spare capacity (at least 512
    // bytes): room for large reads keeps a big upload fast.
    if (buffer_->capacity() < kReadBytes) buffer_->reserve(kReadBytes);
    reading_ = true;
    struct Reading {
      ~Reading() { flag = false; }
      bool& flag;
    } reading{reading_};
    while (!parser_->is_done()) {
      window(out.data(), out.size());
      if (pause_deadline_ != nullptr) pause_deadline_->Set(pause_);
      auto [ec, n] = co_await http::async_read_some(*stream_, *buffer_, *parser_, kTuple);
      if (pause_deadline_ != nullptr) pause_deadline_->Clear();
      const std::size_t got = out.size() - room();
      window(nullptr, 0);
      if (ec && ec != http::error::need_buffer) {
        timed_out_ = pause_deadline_ != nullptr && pause_deadline_->Expired();
        co_return fail(ec);
      }
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  // Limits each wait for the peer's next bytes to pause (none when zero):
  // deadline's action must stop the reads (shut the receiving side), and a
  // read it stopped fails with TimedOut() true. nullptr lifts the limit.
  void LimitPauses(Deadline* deadline, std::chrono::nanoseconds pause) {
    pause_deadline_ = pause > std::chrono::nanoseconds::zero() ? deadline : nullptr;
    pause_ = pause;
  }

  Status Close() override { return {}; }
  bool Buffered() const override { return stream_ != nullptr && (parser_->is_done() || buffer_->size() != 0); }
  bool Malformed() const override { return malformed_; }
  bool TimedOut() const override { return timed_out_; }

  bool Done() const { return parser_->is_done(); }
  bool Failed() const { return failed_.has_value(); }
  bool ContinueOwed() const { return expect_continue_ && !continue_sent_; }
  // The rest can be read without the peer waiting for anything first.
  bool Usable() const { return !Failed() && !ContinueOwed(); }
  // A read is suspended (a transport still sending the body in a task of its own).
  bool Reading() const { return reading_; }
  void Detach() { stream_ = nullptr; }

 private:
  static constexpr std::size_t kReadBytes = 65536;

  void window(char* data, std::size_t size) {
    if constexpr (WindowParser<Parser>) {
      parser_->Output(data, size);
    } else {
      auto& body = parser_->get().body();
      body.data = data;
      body.size = size;
    }
  }
  std::size_t room() const {
    if constexpr (WindowParser<Parser>) {
      return parser_->Room();
    } else {
      return parser_->get().body().size;
    }
  }

  std::unexpected<sealpost::Error> fail(const boost::system::error_code& ec) {
    failed_ = Errorf("read {} body: {}", isRequest ? "request" : "response", ec.message());
    malformed_ = readheader::IsMalformed(ec);
    return Fail(*failed_);
  }

  Stream* stream_;
  boost::beast::flat_buffer* buffer_;
  Parser* parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool reading_ = false;
  bool malformed_ = false;
  bool timed_out_ = false;
  Deadline* pause_deadline_ = nullptr;
  std::chrono::nanoseconds pause_{};
  std::optional<sealpost::Error> failed_;
  std::vector<std::shared_ptr<void>> keep_;
};

// The longest wait for the rest of a body nobody consumed: a client that
// announced a body and holds it back gets its answer, then loses the
// connection soon after, instead of holding it.
inline constexpr std::chrono::seconds kMaxDrainTime{1};

// Reads what is left of a body nobody consumed, so that the next message on
// the stream can be read; false when more than max_bytes are left or the rest
// cannot be read, or (with a deadline, which must stop the stream's reads
// when it runs out) when it has not ended within kMaxDrainTime.
template <typename Stream, bool isRequest, typename Parser>
boost::asio::awaitable<bool> DrainBody(ParserBody<Stream, isRequest, Parser>& body, std::size_t max_bytes,
                                       Deadline* deadline = nullptr) {
  if (body.Done()) co_return true;
  if (!body.Usable()) co_return false;
  if (deadline != nullptr) {
    // One limit for the whole drain, in place of the body's limit per pause.
    body.LimitPauses(nullptr, {});
    deadline->Set(kMaxDrainTime);
  }
  struct ClearOnExit {
    Deadline* deadline;
    ~ClearOnExit() {
      if (deadline != nullptr) deadline->Clear();
    }
  } clear{deadline};
  std::array<char, 16384> sink;
  for (std::size_t drained = 0; drained < max_bytes;) {
    auto n = co_await body.Read(sink);
    if (!n) co_return false;
    if (*n == 0) co_return true;
    drained += *n;
  }
  co_return body.Done();
}

}  // namespace sealpost::ostrel
