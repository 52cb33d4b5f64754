#pragma once
// The loops that serve intercepted CONNECT tunnels (tlstunnel.cpp,
// plaintunnel.cpp): each HTTP/1 request read from the tunnel goes through
// the server's forwarding pipeline and its answer is written back into the
// tunnel. Also what the two loops share.
//
//   co_spawn(executor, serveInterceptedTLS(server, std::move(client), settings, ctx, connect), ...);

#include <cstddef>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ostrel/http/framing.h"
#include "ostrel/http/message.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/stream/conn.h"

namespace sealpost::ostrel {

class ProxyHttpServer;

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

// True when the next read from the stream would meet its end: a byte is
// looked ahead (kept in buffer) without being consumed. A TLS peer that goes
// away without close_notify counts as an end too. Any other failure, or a
// byte being there, gives false.
template <typename Stream>
boost::asio::awaitable<bool> AtEndOfStream(Stream& stream, boost::beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return false;
  // As much as a TLS record holds: the request behind the byte usually comes
  // with it, in the same read.
  auto [error, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  buffer.commit(n);
  co_return n == 0 && IsEndOfStream(error);
}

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

}  // namespace sealpost::ostrel
