#pragma once
// The loops that serve intercepted CONNECT tunnels (tlstunnel.cpp,
// plaintunnel.cpp): each HTTP/1 request read from the tunnel goes through
// the server's forwarding pipeline and its answer is written back into the
// tunnel (the one request loop of both: requestloop.h).
//
//   co_spawn(executor, serveInterceptedTLS(server, std::move(client), settings, ctx, connect), ...);

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "ostrel/http/message.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/stream/bytestream.h"

namespace sealpost::ostrel {

class ProxyHttpServer;

// Body bytes moved per read: one chunk each inside an intercepted tunnel.
inline constexpr std::size_t kTunnelCopyBytes = 32 * 1024;
// What is read of a body that nobody consumed before the tunnel gives up on
// finding the next request (or answer) behind it.
inline constexpr std::size_t kMaxDrainBytes = 256 * 1024;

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
// client goes, and closes both connections. host: the target's host and
// port, the origin every request read in the tunnel is addressed to
// ("http://" + host).
boost::asio::awaitable<void> serveInterceptedHTTP(ProxyHttpServer& server, ClientConnPtr client,
                                                  ByteStreamPtr target, ProxyCtx& tunnel, std::string host);

// The same for a tunnel whose client speaks HTTP/2 with prior knowledge:
// each stream is one request, sent as a stream to the target with prior
// knowledge (http2tunnel.cpp).
boost::asio::awaitable<void> serveInterceptedHTTP2(ProxyHttpServer& server, ClientConnPtr client,
                                                   ByteStreamPtr target, std::shared_ptr<ProxyCtx> tunnel,
                                                   std::string host);

}  // namespace sealpost::ostrel
