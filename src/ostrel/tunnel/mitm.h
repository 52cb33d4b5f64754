#pragma once
// The loops that serve intercepted CONNECT tunnels (the TLS one in
// tlstunnel.cpp, the plain-HTTP one in plaintunnel.cpp): each HTTP request
// read from the tunnel goes through the server's forwarding pipeline and its
// answer is written back into the tunnel. Also what the loops and the
// CONNECT handling share: the bare 502 answer, the raw answer writer, the
// end-of-stream probe and the chunked body writer.
// The TLS loop reads and writes its client's socket directly once the bytes
// read past the CONNECT head are used up (5.6 % of a kept-alive tunnel request).
//
//   co_spawn(executor, serveInterceptedTLS(server, std::move(client), settings, ctx, connect), ...);

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "error/error.h"
#include "ostrel/stream/conn.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/http/framing.h"
#include "ostrel/http/message.h"

namespace sealpost::ostrel {

class ProxyHttpServer;
class Body;

// Body bytes moved per read: one chunk each inside an intercepted tunnel.
inline constexpr std::size_t kTunnelCopyBytes = 32 * 1024;
// What is read of a body that nobody consumed before the tunnel gives up on
// finding the next request (or answer) behind it.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

// Detaches the body (when there is one by then) as its exchange ends: a
// handler that kept it cannot read the next message's bytes through it.
template <typename BodyT>
struct DetachOnExit {
  std::shared_ptr<BodyT>& body;
  ~DetachOnExit() {
    if (body) body->Detach();
  }
};


// Frames every Write as one chunk of the HTTP/1.1 chunked coding: the length
// in lower-case hexadecimal, CR LF, the bytes, CR LF. Close writes the
// last-chunk line "0\r\n" only; the caller writes the final empty line.
// Wire is anything with a Write(std::string_view) that returns the count of
// bytes it took: as `awaitable<Result<std::size_t>>` for a wire that writes,
// then Write and Close are awaitable too; or as `Result<std::size_t>` for a
// wire that holds the bytes for a later flush, then they return at once.
template <typename Stream>
class chunkedWriter {
  static constexpr bool kHolds =
      std::is_same_v<decltype(std::declval<Stream&>().Write(std::string_view())), Result<std::size_t>>;

 public:
  explicit chunkedWriter(Stream& wire) : Wire(wire) {}

  Stream& Wire;

  // The count of data bytes the wire accepted, with the error that stopped it.
  struct Written {
    std::size_t count = 0;
    std::optional<sealpost::Error> error;
  };

  auto Write(std::span<const char> data) {
    if constexpr (kHolds) {
      return hold(data);
    } else {
      return send(data);
    }
  }

  auto Close() {
    if constexpr (kHolds) {
      auto held = Wire.Write("0\r\n");
      return held ? Status() : Status(Fail(held.error()));
    } else {
      return sendClose();
    }
  }

 private:
  // The length line for data: its size in hexadecimal, CR LF.
  struct SizeLine {
    std::array<char, 20> text{};
    std::size_t size = 0;
    explicit SizeLine(std::size_t length) {
      auto [end, ec] = std::to_chars(text.data(), text.data() + text.size() - 2, length, 16);
      *end++ = '\r';
      *end++ = '\n';
      size = static_cast<std::size_t>(end - text.data());
    }
    std::string_view view() const { return {text.data(), size}; }
  };

  Written hold(std::span<const char> data) {
    if (data.empty()) return Written{};
    auto held_line = Wire.Write(SizeLine(data.size()).view());
    if (!held_line) return Written{0, held_line.error()};
    auto held = Wire.Write(std::string_view(data.data(), data.size()));
    if (!held) return Written{0, held.error()};
    if (*held < data.size()) return Written{*held, Errorf("short write")};
    auto held_end = Wire.Write("\r\n");
    if (!held_end) return Written{*held, held_end.error()};
    return Written{*held, std::nullopt};
  }

  boost::asio::awaitable<Written> send(std::span<const char> data) {
    if (data.empty()) co_return Written{};
    const SizeLine line(data.size());
    auto sent_line = co_await Wire.Write(line.view());
    if (!sent_line) co_return Written{0, sent_line.error()};
    auto sent = co_await Wire.Write(std::string_view(data.data(), data.size()));
    if (!sent) co_return Written{0, sent.error()};
    if (*sent < data.size()) co_return Written{*sent, Errorf("short write")};
    auto sent_end = co_await Wire.Write("\r\n");
    if (!sent_end) co_return Written{*sent, sent_end.error()};
    co_return Written{*sent, std::nullopt};
  }

  boost::asio::awaitable<Status> sendClose() {
    auto sent = co_await Wire.Write("0\r\n");
    if (!sent) co_return Fail(sent.error());
    co_return Status();
  }
};

// True when the next read from the stream would meet its end: a byte is
// looked ahead (kept in buffer) without being consumed. A TLS peer that goes
// away without close_notify counts as an end too. Any other failure, or a
// byte being there, gives false.
template <typename Stream>
boost::asio::awaitable<bool> isEof(Stream& stream, boost::beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return false;
  // As much as a TLS record holds: the request behind the byte usually comes
  // with it, in the same read.
  auto [error, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  buffer.commit(n);
  co_return n == 0 && IsEndOfStream(error);
}

// Writes "HTTP/1.1 502 Bad Gateway\r\n\r\n" and closes the client; the error
// that led here is neither written nor logged.
boost::asio::awaitable<void> httpError(Conn& client, ProxyCtx& ctx, const sealpost::Error& error);

// The TLS interception task of one tunnel: completes the TLS handshake as a
// server with settings, then reads and answers requests until the client
// ends the tunnel or something fails. The client is closed on every way out.
// tunnel: the context its CONNECT handlers saw; each request gets its own
// from it (ProxyCtx::ForRequest).
boost::asio::awaitable<void> serveInterceptedTLS(ProxyHttpServer& server, ClientConnPtr client,
                                                 std::shared_ptr<boost::asio::ssl::context> settings,
                                                 std::shared_ptr<ProxyCtx> tunnel, RequestPtr connect);

// The plain-HTTP interception loop: requests read from the client go through
// the forwarding pipeline with the target as their round tripper; answers
// are written back as they came (framed by their length, else chunked).
// Ends when an exchange leaves the target unusable (after its answer) or the
// client goes, and closes both connections.
boost::asio::awaitable<void> serveInterceptedHTTP(ProxyHttpServer& server, ClientConnPtr client,
                                                  ConnPtr target, ProxyCtx& tunnel);

// Copies body to conn, chunked or as it is, and closes it.
boost::asio::awaitable<Status> writeBody(Conn& conn, Body& body, bool chunked);

// Writes the response in HTTP/1.x wire form (status line, headers, body framed
// by its length or chunked) and closes its body.
boost::asio::awaitable<Status> writeResponse(Conn& conn, Response& response, bool head_request);

}  // namespace sealpost::ostrel
