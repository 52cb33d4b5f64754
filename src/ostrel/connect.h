#pragma once
// The dialers that open the target side of CONNECT tunnels, directly or
// through an upstream HTTP or HTTPS proxy (tunneldial.cpp), and the base TLS
// settings of intercepted tunnels (ProxyHttpServer::handleHttps and the
// relay live in connect.cpp).
//
//   server->ConnectDial = NewConnectDialToProxy(*server, "https://proxy.corp:3128");

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "error/error.h"
#include "ostrel/conn.h"
#include "ostrel/server.h"

namespace sealpost::ostrel {

// Opens a connection for a tunnel straight to address ("host:port"), as the
// server's round tripper opens tunnels (the client transport: its dial
// override when it has one), else by TCP.
boost::asio::awaitable<Result<ConnPtr>> dial(ProxyHttpServer& server, std::string network, std::string address);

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
