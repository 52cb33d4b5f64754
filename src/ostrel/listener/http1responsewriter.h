#pragma once
// The listener's HTTP/1 ResponseWriter (internal to the listener): frames
// the body itself, holds a short body back so that it leaves whole with its
// length, and hands the connection over on Hijack. A second wire protocol
// brings a writer of its own beside this one.

#include <array>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ostrel/http/chunked.h"
#include "ostrel/http/date.h"
#include "ostrel/http/framing.h"
#include "ostrel/http/hopbyhop.h"
#include "ostrel/http/token.h"
#include "ostrel/listener/listenerstate.h"
#include "ostrel/http/responsehead.h"
#include "ostrel/http/sparebuffers.h"
#include "ostrel/pipeline/upgrade.h"
#include "plainlog/plainlog.h"
#include "ostrel/pipeline/responsewriter.h"

namespace sealpost::ostrel::listener {

// The relay of a connection that switched protocols, on its own task: the
// connection is released (closed, no longer tracked) when it ends.
template <typename Stream>
asio::awaitable<void> RelaySwitchedConnection(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                              Stream& stream, std::string ahead, ByteStreamPtr upstream,
                                              std::chrono::nanoseconds idle, std::shared_ptr<UpgradeCounts> counts) {
  struct Released {
    State& state;
    AcceptedSocket& conn;
    ~Released() {
      conn.switched = false;
      Release(state, conn);
    }
  } released{*state, *conn};
  // How it ended concerns its two peers only: both connections are closed either way.
  (void)co_await RelaySwitched(stream, std::move(ahead), std::move(upstream), idle, std::move(counts));
}

template <typename Stream>
class Http1ResponseWriter final : public ResponseWriter {
 public:
  // conn outlives the writer: the connection's task holds it.
  Http1ResponseWriter(Stream& stream, State& state, AcceptedSocket& conn, beast::flat_buffer& buffer,
         const Request& request, bool client_keep_alive)
      : stream_(stream),
        state_(state),
        conn_(conn),
        buffer_(buffer),
        head_request_(request.method == "HEAD"),
        http11_(request.proto_minor >= 1),
        client_keep_alive_(client_keep_alive),
        head_(conn.head) {
    head_.clear();
  }

  Header& header() override { return header_; }

  void WriteHeader(int status_code) override {
    if (status_ != 0 || hijacked_) return;
    status_ = status_code < 100 || status_code > 999 ? 500 : status_code;
  }

  asio::awaitable<Status> Write(std::span<const char> data) override {
    if (hijacked_) co_return Failf("http: response.Write on hijacked connection");
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) co_return Status();
    if (auto refused = RefuseBody(status_, head_request_)) co_return *refused;
    if (!head_sent_) {
      // Small bodies wait so that a short answer goes out whole, with its length.
      if (pending_.size() + data.size() <= kHoldBytes) {
        pending_.append(data.data(), data.size());
        co_return Status();
      }
      FinishHead(std::nullopt);
    }
    co_return co_await Send(data);
  }

  asio::awaitable<Status> Flush() override {
    if (hijacked_ || head_sent_ || status_ == 0 || !BodyAllowed()) co_return Status();
    FinishHead(std::nullopt);
    co_return co_await Send({});
  }

  Result<ClientConnPtr> Hijack() override {
    if (hijacked_) return Failf("http: connection has been hijacked");
    hijacked_ = true;
    conn_.hijacked = true;
    conn_.deadline.Clear();
    state_.Untrack(&conn_);
    const auto data = buffer_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    auto taken = conn_.tls ? std::make_unique<ByteStream>(std::move(conn_.tls), std::move(buffered), conn_.remote_addr)
                           : std::make_unique<ByteStream>(std::move(*conn_.plain), std::move(buffered), conn_.remote_addr);
    taken->Hold(conn_.shared_from_this());
    return taken;
  }

  void Abandon() override { abandoned_ = true; }

  asio::awaitable<Status> SwitchProtocols(ByteStreamPtr upstream, std::chrono::nanoseconds idle,
                                          std::shared_ptr<UpgradeCounts> counts) override {
    if (hijacked_ || head_sent_) co_return Failf("http: the answer has begun already");
    switched_ = true;
    head_sent_ = true;
    conn_.deadline.Clear();
    if (auto written = co_await WriteSwitchingHead(stream_, SwitchingHead(header_)); !written) {
      failed_ = true;
      co_return written;
    }
    // A switched connection may stay open for hours: the relay keeps none
    // of what the exchange held (its frames, the read buffer, the head's
    // room), only the bytes its client sent past the request head. The
    // connection stays tracked; the relay releases it at its end.
    const auto data = buffer_.data();
    std::string ahead(static_cast<const char*>(data.data()), data.size());
    SpareBuffers::Give(std::move(buffer_));
    conn_.head = std::string();
    conn_.switched = true;
    auto conn = conn_.shared_from_this();
    asio::co_spawn(stream_.get_executor(),
                   RelaySwitchedConnection(state_.shared_from_this(), conn, stream_, std::move(ahead),
                                           std::move(upstream), idle, std::move(counts)),
                   [conn](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       plainlog::Printf("http: panic serving {}: {}", conn->remote_addr, e.what());
                     }
                   });
    co_return Status();
  }

  // Completes the answer after the handler returned.
  asio::awaitable<Status> Finish() {
    if (status_ == 0) WriteHeader(200);
    if (abandoned_) {
      must_close_ = true;
      if (head_sent_) co_return Status();
      FinishHead(std::nullopt);
      co_return co_await Send({});
    }
    if (!head_sent_) {
      FinishHead(static_cast<std::int64_t>(pending_.size()));
      if (auto sent = co_await Send({}); !sent) co_return sent;
    } else if (framing_ == Framing::Chunked) {
      auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(kLastChunk), kTuple);
      if (ec) co_return fail(ec);
    }
    // A body that ended before its declared length: only a close tells the client.
    if (framing_ == Framing::Length && remaining_ > 0) must_close_ = true;
    co_return Status();
  }

  bool Hijacked() const { return hijacked_; }
  // The connection switched protocols and has ended with its relay.
  bool Switched() const { return switched_; }
  bool KeepAlive() const { return keep_alive_ && !must_close_ && !failed_; }
  bool Started() const { return status_ != 0 || head_sent_; }

 private:
  enum class Framing { None, Length, Chunked, UntilClose };
  static constexpr std::size_t kHoldBytes = 8192;

  bool BodyAllowed() const { return MayHaveBody(status_, head_request_); }

  // Decides the framing and renders the head; total is the body length
  // when the handler has already finished. One pass reads what the fields
  // declare, the renderer writes them: the fields the server decides itself
  // (framing, Connection, a missing Date) come after the handler's own, and
  // header_ is left as the handler made it.
  void FinishHead(std::optional<std::int64_t> total) {
    head_sent_ = true;
    const bool no_body_status = !MayHaveBody(status_, false);

    bool has_length = false;
    bool length_valid = true;
    std::int64_t length = 0;
    bool close_asked = false;
    bool has_date = false;
    for (const auto& field : header_.Fields()) {
      if (Header::SameName(field.name, "Content-Length")) {
        const auto n = ParseLength(field.value);
        if (!n || (has_length && *n != length)) length_valid = false;
        if (n) length = *n;
        has_length = true;
      } else if (Header::SameName(field.name, "Connection")) {
        close_asked = close_asked || HasListToken(field.value, "close");
      } else if (Header::SameName(field.name, "Date")) {
        has_date = true;
      }
    }

    bool drop_length = status_ < 200 || status_ == 204;
    std::optional<std::int64_t> added_length;
    bool added_chunked = false;
    framing_ = Framing::None;
    if (!no_body_status) {
      if (has_length && length_valid) {
        framing_ = head_request_ ? Framing::None : Framing::Length;
        remaining_ = length;
      } else {
        drop_length = true;
        if (total && (!head_request_ || *total > 0)) {
          added_length = *total;
          framing_ = head_request_ ? Framing::None : Framing::Length;
          remaining_ = *total;
        } else if (head_request_) {
          framing_ = Framing::None;
        } else if (http11_) {
          added_chunked = true;
          framing_ = Framing::Chunked;
        } else {
          framing_ = Framing::UntilClose;
        }
      }
    }

    keep_alive_ = client_keep_alive_ && state_.keep_alive.load(std::memory_order_relaxed) &&
                  framing_ != Framing::UntilClose && !close_asked;
    std::string_view connection;  // replaces every Connection field when set
    if (!keep_alive_) {
      if (http11_ || client_keep_alive_) connection = "close";
    } else if (!http11_) {
      connection = "keep-alive";
    }

    const ReasonPhrase reason(status_);
    ResponseHeadForm form{.reason = reason.view(),
                          .drop_length = drop_length,
                          .drop_connection = !connection.empty(),
                          .content_length = added_length,
                          .chunked = added_chunked,
                          .connection = connection,
                          .date = has_date ? std::string_view() : CurrentHttpDate()};
    AppendResponseHead(head_, status_, header_, form);
  }

  // A Content-Length value: digits only.
  static std::optional<std::int64_t> ParseLength(std::string_view value) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 0 || value.empty()) return std::nullopt;
    return n;
  }

  // Sends the rendered head (once), the held bytes and data, framed.
  asio::awaitable<Status> Send(std::span<const char> data) {
    std::array<asio::const_buffer, 5> buffers;
    std::size_t count = 0;
    if (!head_.empty()) buffers[count++] = asio::buffer(head_);
    std::optional<ChunkSizeLine> chunk_size;
    std::string_view tail;
    std::size_t body_bytes = pending_.size() + data.size();
    std::optional<sealpost::Error> overflow;
    if (framing_ == Framing::Length) {
      if (static_cast<std::int64_t>(body_bytes) > remaining_) {
        overflow = Errorf("http: wrote more than the declared Content-Length");
        must_close_ = true;
        const auto allowed = static_cast<std::size_t>(remaining_);
        if (pending_.size() > allowed) {
          pending_.resize(allowed);
          data = {};
        } else {
          data = data.first(allowed - pending_.size());
        }
        body_bytes = pending_.size() + data.size();
      }
      remaining_ -= static_cast<std::int64_t>(body_bytes);
    }
    const bool framed_chunk = framing_ == Framing::Chunked && body_bytes > 0;
    if (framed_chunk) {
      buffers[count++] = asio::buffer(chunk_size.emplace(body_bytes).view());
      tail = kChunkEnd;
    }
    if (framing_ != Framing::None) {
      if (!pending_.empty()) buffers[count++] = asio::buffer(pending_);
      if (!data.empty()) buffers[count++] = asio::buffer(data.data(), data.size());
    }
    if (!tail.empty()) buffers[count++] = asio::buffer(tail);
    if (count > 0) {
      auto [ec, n] = co_await asio::async_write(stream_, std::span(buffers.data(), count), kTuple);
      if (ec) co_return fail(ec);
    }
    head_.clear();
    pending_.clear();
    if (overflow) co_return Fail(*overflow);
    co_return Status();
  }

  std::unexpected<sealpost::Error> fail(const error_code& ec) {
    failed_ = true;
    return Failf("write {}: {}", conn_.remote_addr, ec.message());
  }

  Stream& stream_;
  State& state_;
  AcceptedSocket& conn_;
  beast::flat_buffer& buffer_;
  const bool head_request_;
  const bool http11_;
  const bool client_keep_alive_;

  Header header_;
  int status_ = 0;
  bool head_sent_ = false;
  bool hijacked_ = false;
  bool keep_alive_ = false;
  bool must_close_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  bool switched_ = false;
  Framing framing_ = Framing::None;
  std::int64_t remaining_ = 0;
  std::string& head_;
  std::string pending_;
};

}  // namespace sealpost::ostrel::listener
