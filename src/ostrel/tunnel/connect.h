#pragma once
// CONNECT tunnels: the handling of a CONNECT request (connect.cpp: the
// decision of the CONNECT handlers and its execution: relay, reject, TLS or
// plain-HTTP interception, hijack), the dialers that open a tunnel's target
// side, directly or through an upstream HTTP or HTTPS proxy (tunneldial.cpp),
// and the base TLS settings of intercepted tunnels.
//
//   server->ConnectDial = NewConnectDialToProxy(*server, "https://proxy.corp:3128");

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "error/error.h"
#include "ostrel/stream/bytestream.h"
#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

// Takes the client connection of a CONNECT request over from w and carries
// out the decision of the server's CONNECT handlers. A tunnel's task shares
// the server (ProxyHttpServer is held by shared_ptr), so it may outlive the listener.
boost::asio::awaitable<void> HandleConnect(ProxyHttpServer& server, ResponseWriter& w, RequestPtr request);

// Opens the target side of a tunnel: the server's ConnectDial when set, else
// a direct connection (dial below).
boost::asio::awaitable<Result<ByteStreamPtr>> DialTunnelTarget(ProxyHttpServer& server, std::string network,
                                                         std::string address);

// The dialer for tunnels named by HTTPS_PROXY (else https_proxy), or none.
TunnelDialFunc dialerFromEnv(ProxyHttpServer& server);

// Opens a connection for a tunnel straight to address ("host:port"), as the
// server's round tripper opens tunnels (the client transport: its dial
// override when it has one), else by TCP.
boost::asio::awaitable<Result<ByteStreamPtr>> dial(ProxyHttpServer& server, std::string network, std::string address);

// A dialer that opens every tunnel through the upstream proxy named by the URL
// text: scheme "http" (or none) speaks to it in plain TCP, on port 80 when the
// URL names none; "https" over TLS, on port 443 when none, verifying the
// proxy's certificate for its host name with the TLS client settings of the
// server's transport. None for any other scheme or a text that is no URL.
// The tunnel is asked for with "CONNECT address"; an answer other than 200
// fails the dial with "proxy refused connection" and the answer's body (the
// first 500 bytes of it over TLS). No credentials are ever sent.
TunnelDialFunc NewConnectDialToProxy(ProxyHttpServer& server, const std::string& https_proxy);

// The base TLS server settings of intercepted tunnels: the platform's
// protocol versions and ciphers, no certificate, no client certificate asked
// for. Each call gives new settings, so the base itself never changes.
std::shared_ptr<boost::asio::ssl::context> defaultTLSConfig();

}  // namespace sealpost::ostrel
