#pragma once
// Asking an upstream proxy for a tunnel: the CONNECT request written on a
// stream to the proxy (plain or TLS) and the proxy's answer read. The
// transport does it for an https request through an http proxy; tunnels of
// the engine that go through an upstream proxy do it for their target. Each
// caller words the failure its own way.
//
//   auto reply = co_await ProxyConnect(stream, head.text, 0);
//   if (reply.write_error || reply.read_error || reply.status != 200) ...
//   reply.buffered: the tunnel's first bytes

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "ostrel/transport/roundtripper.h"

namespace sealpost::ostrel::transport {

struct ProxyConnectReply {
  boost::system::error_code write_error;  // the request could not be sent
  boost::system::error_code read_error;   // no answer head could be read
  int status = 0;
  std::string reason;
  std::string body;      // of a refusal, as much as was asked for and came
  std::string buffered;  // bytes past the answer's head
};

// Writes head (a CONNECT request) and reads the answer's head; the answer
// is read even when the write failed, since a proxy that refuses may have
// said why. Of a refusal's body, at most refusal_body bytes are read (none:
// all of it; read errors only end it early).
template <typename S>
boost::asio::awaitable<ProxyConnectReply> ProxyConnect(S& stream, std::string_view head,
                                                       std::optional<std::size_t> refusal_body);

extern template boost::asio::awaitable<ProxyConnectReply> ProxyConnect(Stream&, std::string_view,
                                                                       std::optional<std::size_t>);
extern template boost::asio::awaitable<ProxyConnectReply> ProxyConnect(TlsStream&, std::string_view,
                                                                       std::optional<std::size_t>);

}  // namespace sealpost::ostrel::transport
