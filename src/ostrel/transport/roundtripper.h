#pragma once
// RoundTripper: sends one request and returns its response, whose body
// streams from the peer. The engine forwards every request through one; the
// client transport (transport.h) is the implementation that also opens
// tunnels. Runs on the calling coroutine's executor.
//
//   auto response = co_await round_tripper->RoundTrip(request);
//   if (auto* tunnels = round_tripper->Tunnels()) {
//     auto target = co_await tunnels->DialTunnel("tcp", "example.org:443", nullptr);
//   }

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "ostrel/tls/stream.h"

namespace sealpost::ostrel::transport {

// A connected byte stream to a peer: a TCP socket, or a Unix-domain socket
// when the transport dials one.
using Stream = boost::asio::generic::stream_protocol::socket;
using TlsStream = tls::Stream<Stream>;

// What a round trip (or a response body) fails with when the upstream took
// longer than its limit; recognised by identity (Error::Is).
const Error& ErrUpstreamTimeout();

// The text the client is answered with then, status 504.
inline constexpr std::string_view kUpstreamTimeoutText = "sealpost: upstream timeout";

// What opening a connection fails with when it did not open within the dial
// limit: the destination is unreachable, answered 502.
const Error& ErrDialTimeout();
// What a TLS handshake with the destination fails with when it did not end
// within its limit: answered 504, as an upstream that does not answer.
const Error& ErrTLSHandshakeTimeout();

// An upstream proxy that tunnels are opened through ("CONNECT host:port").
struct TunnelProxy {
  bool tls = false;         // spoken to over TLS
  std::string address;      // host:port of the proxy
  std::string server_name;  // the name its certificate must hold (with tls)
};

// The target side of a tunnel once it is open.
struct TunnelStream {
  // A plain socket, or TLS to an upstream proxy that carries the tunnel.
  std::variant<Stream, std::unique_ptr<TlsStream>> stream;
  // Bytes that came with the proxy's answer and belong to the tunnel.
  std::string buffered;
  // Where the stream goes: the target's or the proxy's host:port.
  std::string remote;
};

// What the CONNECT path needs of a round tripper: the target side of a
// tunnel, opened the way the round tripper opens its own connections.
class TunnelDialer {
 public:
  virtual ~TunnelDialer() = default;

  // Connects to address ("host:port") of network ("tcp"), straight or, with
  // a proxy, through it.
  virtual boost::asio::awaitable<Result<TunnelStream>> DialTunnel(std::string network, std::string address,
                                                                  const TunnelProxy* proxy) = 0;
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;

  // The error's text is what the engine answers the client with (status 500)
  // when no response handler supplies a response.
  virtual boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) = 0;

  // The round tripper's way of opening tunnels, or none when it has none of
  // its own.
  virtual TunnelDialer* Tunnels() { return nullptr; }
};

}  // namespace sealpost::ostrel::transport
