#include "ostrel/listener/http2serve.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <boost/asio/steady_timer.hpp>

#include "ostrel/http2/preface.h"
#include "ostrel/listener/http2connection.h"

namespace sealpost::ostrel::listener {

namespace {

// How often a connection that sent part of the preface is looked at again.
constexpr auto kPrefaceRecheck = std::chrono::milliseconds(5);

template <typename Stream>
boost::asio::awaitable<void> ServeOver(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                       Stream& stream) {
  // However the connection ends, it is closed and no longer tracked.
  struct Released {
    State& state;
    AcceptedSocket& conn;
    ~Released() {
      conn.on_stop = nullptr;
      Release(state, conn);
    }
  } released{*state, *conn};
  // The stream tasks may outlive the connection's own: what they reach of
  // it (the time limit, the socket) stays with the connection's state.
  auto h2 = std::make_shared<Http2Connection>(conn->executor, state->handler, state->limits, conn->remote_addr,
                                              &conn->deadline);
  conn->on_stop = [weak = std::weak_ptr(h2)] {
    if (auto live = weak.lock()) live->Shutdown();
  };
  // A stop that began before the connection was served.
  if (!state->keep_alive.load(std::memory_order_relaxed)) h2->Shutdown();
  // Named, not a temporary of the co_await: GCC 12 destroys a lambda
  // temporary with captures there twice (bug 100611).
  const std::function<void()> stop_reading = [conn] { conn->StopReading(); };
  co_await h2->Serve(stream, stop_reading);
}

}  // namespace

boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                        Socket& stream) {
  return ServeOver(std::move(state), std::move(conn), stream);
}

boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                        TlsStream& stream) {
  return ServeOver(std::move(state), std::move(conn), stream);
}

bool ChoseHttp2(TlsStream& stream) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &chosen, &length);
  return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
}

boost::asio::awaitable<FirstBytes> OpensWithPreface(AcceptedSocket& conn) {
  Socket& socket = *conn.plain;
  boost::asio::steady_timer recheck(conn.executor);
  // A client that sends part of the preface and stops is held to the
  // head's time limit (the connection's deadline shuts its reading side).
  for (;;) {
    char first[http2::kConnectionPreface.size()];
    const ssize_t got = ::recv(socket.native_handle(), first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    const bool expired = conn.deadline.Expired();
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      co_return expired ? FirstBytes::kTimedOut : FirstBytes::kHttp1;
    }
    if (got > 0) {
      if (auto told = http2::StartsWithPreface({first, static_cast<std::size_t>(got)})) {
        co_return *told ? FirstBytes::kHttp2 : FirstBytes::kHttp1;
      }
      if (expired) co_return FirstBytes::kTimedOut;
      recheck.expires_after(kPrefaceRecheck);
      (void)co_await recheck.async_wait(kTuple);
      continue;
    }
    auto [ec] = co_await socket.async_wait(Socket::wait_read, kTuple);
    if (ec) co_return FirstBytes::kHttp1;
  }
}

}  // namespace sealpost::ostrel::listener
