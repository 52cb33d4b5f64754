#pragma once
// Relay: carries bytes both ways between two streams until both directions
// have ended: a relayed CONNECT tunnel, and a connection whose upstream
// switched protocols (101). Each side is a socket, a TLS stream or a
// ByteStream; the bytes already read ahead from a side go first.
//
//   RelayEnd end = co_await Relay(client, client_ahead, upstream, {}, idle_limit);
//   if (end.failure) log it; if (end.idle) it was closed for silence.
//
// A direction that ends cleanly is passed on as a half-close, so the far
// side can still answer through the other one; a failure closes both
// streams, which ends the other direction too. Idle plain sockets hold no
// buffer: a direction waits for its source to become readable first and
// only then takes one from the thread's spares.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "error/error.h"
#include "ostrel/deadline/deadline.h"
#include "ostrel/http/sparebuffers.h"
#include "ostrel/stream/bytestream.h"
#include "ostrel/tls/stream.h"

namespace sealpost::ostrel {

// How a relay ended.
struct RelayEnd {
  // The first failure of either direction (a read or write error), if any.
  std::optional<sealpost::Error> failure;
  // Neither side sent anything for the idle limit: the relay closed both.
  bool idle = false;
};

namespace relay {

// The socket at the bottom of a stream.
template <typename S>
auto& LowestOf(S& stream) {
  if constexpr (requires { stream.socket(); }) {
    return stream.socket();
  } else if constexpr (requires { stream.next_layer(); }) {
    return LowestOf(stream.next_layer());
  } else {
    return stream.lowest_layer();
  }
}

template <typename S>
constexpr bool kIsTls = requires(S& stream) { stream.async_shutdown(boost::asio::use_awaitable); };

// Whether a read error is the peer's end of the stream (a TLS peer that
// left without close_notify included).
bool IsEnd(const boost::system::error_code& ec);

// Reads what the socket holds now, without waiting: the count, 0 at the end
// of the stream, or nothing when there is nothing to read yet.
std::optional<std::size_t> ReadNow(ByteStream::Socket& socket, std::span<char> buffer, boost::system::error_code& ec);
// Writes as much as the socket takes now, without waiting: the count sent.
std::size_t WriteNow(ByteStream::Socket& socket, std::span<const char> data, boost::system::error_code& ec);

// The plain socket a direction may write to without going through its
// stream, or none (TLS).
template <typename S>
ByteStream::Socket* PlainSocket(S& stream) {
  if constexpr (std::is_same_v<S, ByteStream>) {
    return stream.IsTls() ? nullptr : &stream.socket();
  } else if constexpr (std::is_same_v<S, ByteStream::Socket>) {
    return &stream;
  } else {
    return nullptr;
  }
}

// The plain socket a direction may wait on without a buffer, or none: a TLS
// stream may hold decrypted bytes its socket no longer shows, and a
// ByteStream bytes read ahead.
template <typename S>
ByteStream::Socket* WaitableSocket(S& stream) {
  if constexpr (std::is_same_v<S, ByteStream>) {
    if (stream.HasBuffered()) return nullptr;
  }
  return PlainSocket(stream);
}

// Writes all of data: straight to a plain socket as far as it takes it
// (most pieces), the rest through the stream's own write.
template <typename S>
boost::asio::awaitable<boost::system::error_code> WriteAll(S& stream, std::span<const char> data) {
  boost::system::error_code ec;
  if (ByteStream::Socket* socket = PlainSocket(stream)) {
    data = data.subspan(WriteNow(*socket, data, ec));
    if (ec || data.empty()) co_return ec;
  }
  auto [write_ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(data.data(), data.size()),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return write_ec;
}

// Ends the sending direction: close_notify on TLS, then the socket's half-close.
template <typename S>
boost::asio::awaitable<void> CloseWrite(S& stream) {
  if constexpr (std::is_same_v<S, ByteStream>) {
    (void)co_await stream.CloseWrite();
  } else {
    if constexpr (kIsTls<S>) {
      (void)co_await stream.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    boost::system::error_code ignored;
    LowestOf(stream).shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }
}

template <typename S>
void CloseBoth(S& stream) {
  boost::system::error_code ignored;
  LowestOf(stream).close(ignored);
}

// The state the two directions share.
struct Shared {
  Deadline& idle;
  std::chrono::nanoseconds idle_limit;
  std::optional<sealpost::Error> failure;
  bool closing = false;
};

// One direction: ahead first, then what source sends, until its end.
template <typename From, typename To>
boost::asio::awaitable<void> Copy(From& source, std::string_view ahead, To& destination, Shared& shared) {
  namespace asio = boost::asio;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  if (!ahead.empty()) ec = co_await WriteAll(destination, std::span<const char>(ahead.data(), ahead.size()));
  while (!ec) {
    ByteStream::Socket* socket = WaitableSocket(source);
    if (socket != nullptr) (void)co_await socket->async_wait(ByteStream::Socket::wait_read, asio::as_tuple(asio::deferred));
    CopyBuffer buffer;
    std::size_t n = 0;
    if (socket != nullptr) {
      const std::optional<std::size_t> now = ReadNow(*socket, buffer.span(), ec);
      if (ec) break;
      if (!now) continue;  // woken with nothing to read: wait again
      n = *now;
    } else {
      auto [read_ec, got] = co_await source.async_read_some(asio::buffer(buffer.span().data(), buffer.span().size()), kTuple);
      if (read_ec && !(got == 0 && IsEnd(read_ec))) {
        ec = read_ec;
        break;
      }
      n = got;
    }
    if (n == 0) {
      // This direction has read everything: stop reading and tell the far side.
      boost::system::error_code ignored;
      LowestOf(source).shutdown(asio::socket_base::shutdown_receive, ignored);
      co_await CloseWrite(destination);
      co_return;
    }
    shared.idle.Set(shared.idle_limit);
    ec = co_await WriteAll(destination, std::span<const char>(buffer.span().data(), n));
  }
  if (!shared.closing && !shared.idle.Expired()) shared.failure = Errorf("{}", ec.message());
  shared.closing = true;
  CloseBoth(source);
  CloseBoth(destination);
}

}  // namespace relay

// Relays between a and b until both directions have ended; a_ahead and
// b_ahead are bytes already read from each side, passed on first. Both
// streams are closed when it returns. idle_limit (zero: none) closes both
// once neither side has sent anything for that long.
//
// One direction runs on a task of its own and the other in the caller's,
// joined by a timer: an idle switched connection keeps a relay frame, two
// copy frames and one task (awaiting both through a parallel group kept two
// tasks and the group's state: 1.4 KiB more per idle WebSocket,
// bench/websocket).
template <typename A, typename B>
boost::asio::awaitable<RelayEnd> Relay(A& a, std::string_view a_ahead, B& b, std::string_view b_ahead,
                                       std::chrono::nanoseconds idle_limit) {
  namespace asio = boost::asio;
  auto executor = a.get_executor();
  Deadline idle(executor, [&a, &b] {
    relay::CloseBoth(a);
    relay::CloseBoth(b);
  });
  relay::Shared shared{.idle = idle, .idle_limit = idle_limit, .failure = std::nullopt, .closing = false};
  idle.Set(idle_limit);
  asio::steady_timer joined(executor, asio::steady_timer::time_point::max());
  bool other_done = false;
  std::exception_ptr other_error;
  asio::co_spawn(executor, relay::Copy(b, b_ahead, a, shared), [&](std::exception_ptr error) {
    other_error = error;
    other_done = true;
    joined.cancel();
  });
  std::exception_ptr error;
  try {
    co_await relay::Copy(a, a_ahead, b, shared);
  } catch (...) {
    // The other direction still refers to this frame: it is ended and waited for first.
    error = std::current_exception();
    relay::CloseBoth(a);
    relay::CloseBoth(b);
  }
  if (!other_done) (void)co_await joined.async_wait(asio::as_tuple(asio::deferred));
  if (error || other_error) std::rethrow_exception(error ? error : other_error);
  const bool expired = idle.Expired();
  idle.Clear();
  relay::CloseBoth(a);
  relay::CloseBoth(b);
  co_return RelayEnd{.failure = std::move(shared.failure), .idle = expired};
}

}  // namespace sealpost::ostrel
