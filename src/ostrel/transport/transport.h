#pragma once
// The engine's outgoing HTTP/1.1 client transport: sends one request and
// returns the response, whose body streams from the upstream connection.
// Keeps idle kept-alive connections per scheme, host and port (per socket
// path when every dial goes to a Unix socket) and is safe for concurrent use
// from any number of coroutines and threads; each call runs on the calling
// coroutine's executor.
//
//   auto tr = transport::NewDefaultTransport();   // environment proxy, limits
//   auto resp = co_await tr->RoundTrip(request);  // Result<ResponsePtr>
//   ... read resp->body until 0, then resp->body->Close() (hands the
//   connection back for reuse once the body was read whole)
//
// Pooled connections stay bound to the execution context they were opened
// on: a request made on another context opens its own, and a context that
// shuts down takes its idle connections with it.
//
// Error texts are meant for people (they become the 500 body of the proxy):
// "dial tcp 127.0.0.1:1: connect: connection refused".

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"
#include "ostrel/transport/roundtripper.h"
#include "url/url.h"

namespace sealpost::ostrel::transport {

class Pool;

// Opens the socket an upstream connection runs on. network is "tcp" (or
// "tcp4"/"tcp6"/"unix"), address is "host:port" (or a socket path). Runs on
// the calling coroutine's executor.
using SocketDialFunc =
    std::function<boost::asio::awaitable<Result<Stream>>(std::string network, std::string address)>;

// Chooses the proxy for a request: none to connect directly. Only "http"
// proxies are spoken to (absolute-form requests, CONNECT for https targets).
using ProxyFunc = std::function<Result<std::optional<url::Url>>(const Request& request)>;

// TLS client settings shared by every connection of a transport, and by
// tunnels that go through an upstream HTTPS proxy. The context verifies the
// peer's chain against the roots; the host name is checked per connection
// (Handshake below does both, with SNI).
struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> context;
  // True when the system trust store is used; false when only `roots` are.
  bool system_roots = true;
  // The roots given in PEM text (empty when system_roots).
  std::vector<std::string> roots;
};
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// Client settings trusting the system roots (one instance, shared).
Result<TlsConfigPtr> NewSystemTlsConfig();
// Client settings trusting exactly the certificates found in these PEM texts
// (none at all when they hold no certificate).
Result<TlsConfigPtr> NewTlsConfig(std::vector<std::string> root_pems);

// Runs the TLS client handshake over stream with SNI and host name
// verification for server_name (a host name or IP literal, no port).
// timeout zero means no limit. alpn (ALPN's wire form) replaces the
// settings' "http/1.1" offer when given. Errors read like
// "tls: failed to verify certificate: x509: certificate signed by unknown authority".
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> Handshake(
    Stream stream, const TlsConfig& tls, std::string server_name,
    std::chrono::nanoseconds timeout = {}, std::string_view alpn = {});

struct Options {
  // Replaces the TCP dial (the default resolves and connects, with
  // dial_timeout and keep_alive applied), for requests and tunnels alike.
  SocketDialFunc dial;
  // When set, every connection goes to this Unix-domain socket whatever the
  // request's URL names; idle connections are pooled per path.
  std::string unix_socket;
  // Proxy selection; none means direct connections only. Not used with
  // unix_socket; with dial, the proxy is reached through dial.
  ProxyFunc proxy;
  // TLS client settings; none means the system roots.
  TlsConfigPtr tls;

  // Zero means no limit / off.
  std::chrono::nanoseconds dial_timeout{};
  std::chrono::nanoseconds keep_alive{};             // TCP keep-alive probe interval
  std::chrono::nanoseconds tls_handshake_timeout{};
  // How long to wait for "100 Continue" before sending the body of a request
  // with "Expect: 100-continue"; zero sends the body at once.
  std::chrono::nanoseconds expect_continue_timeout{};
  // How long the upstream may take to answer once the request is sent; a
  // round trip that waits longer fails with ErrUpstreamTimeout. Zero waits
  // for ever.
  std::chrono::nanoseconds response_header_timeout{};
  // The longest pause in a response body; a body that pauses longer fails
  // (with ErrUpstreamTimeout) as if the upstream had reset. Zero: no limit.
  std::chrono::nanoseconds response_body_timeout{};
  // Idle connections older than this are not reused; zero keeps them.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(90);

  // Idle connections kept per scheme, host and port, and in all.
  std::size_t max_idle_per_host = 256;
  std::size_t max_idle_total = 1024;
  bool disable_keep_alives = false;
};

// The usual limits of a long-running client: 30 s dial, 30 s keep-alive
// probes, 10 s TLS handshake, 1 s wait for "100 Continue".
Options DefaultOptions();

// The proxy settings of the environment, read now: HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY, upper case first, then lower case. HTTP_PROXY is left empty
// under CGI (REQUEST_METHOD set), where it may come from a request's
// "Proxy:" header.
struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};
ProxyEnvironment ReadProxyEnvironment();

// Chooses proxies from the environment, read once, now. Requests to localhost and loopback addresses never go
// through a proxy; NO_PROXY "*" disables proxying; entries are host names
// (matching the name and its subdomains, with or without a leading "."),
// IP addresses or CIDR ranges, each optionally with ":port".
ProxyFunc ProxyFromEnvironment();

// The upstream proxy for tunnels named by a URL text: scheme "http" (or
// none) is spoken to in plain TCP, on port 80 when the URL names none;
// "https" over TLS, on port 443 when none, its certificate checked for the
// URL's host name. None for any other scheme or a text that is no URL.
std::optional<TunnelProxy> ParseTunnelProxy(const std::string& text);

// The tunnel dialer of round trippers without one of their own: TCP without
// time limits, the system roots for a TLS proxy.
TunnelDialer& DefaultTunnelDialer();

class Transport final : public RoundTripper, public TunnelDialer {
 public:
  // Use NewTransport.
  Transport(Options options, TlsConfigPtr tls, std::shared_ptr<Pool> pool);
  ~Transport() override;

  // Sends the request (URL scheme "http" or "https") and returns the
  // response with its body streaming from the upstream. The request body is
  // read in bounded pieces and closed once sent. An idempotent request that
  // fails on a reused connection before any answer came goes once more on a
  // fresh one.
  boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request) override;

  TunnelDialer* Tunnels() override { return this; }
  // Opens a tunnel's target side through the dial override when there is
  // one, else by TCP within dial_timeout; a TLS proxy is checked with this
  // transport's TLS settings, within tls_handshake_timeout. A proxy that
  // refuses fails the dial with "proxy refused connection" and its answer's
  // body (the first 500 bytes of it over TLS). No credentials are sent.
  boost::asio::awaitable<Result<TunnelStream>> DialTunnel(std::string network, std::string address,
                                                          const TunnelProxy* proxy) override;

  // Opens a connection as this transport does for its own requests: the
  // dial override or Unix socket when set, else TCP with the dial limits.
  boost::asio::awaitable<Result<Stream>> Dial(std::string network, std::string address);
  // True when Dial uses an override (a dial function or a Unix socket).
  bool HasDialOverride() const;

  // The TLS client settings of this transport.
  const TlsConfigPtr& Tls() const { return tls_; }
  const Options& options() const { return options_; }

  // Closes the idle pooled connections (connections in use are left alone).
  void CloseIdleConnections();
  // Number of idle pooled connections (for tests and diagnostics).
  std::size_t IdleConnections() const;

 private:
  const Options options_;
  const TlsConfigPtr tls_;
  const std::shared_ptr<Pool> pool_;
};
using TransportPtr = std::shared_ptr<Transport>;

// A transport with these options; fails only when the system trust store
// cannot be loaded for options.tls left empty.
Result<TransportPtr> NewTransport(Options options);

// DefaultOptions with ProxyFromEnvironment and the system roots: the
// transport of the engine and of the reverse proxy.
TransportPtr NewDefaultTransport();

// Options whose every dial goes to the Unix socket at path, without limits
// or proxy; pooled per path.
Options UnixSocketOptions(std::string path);

}  // namespace sealpost::ostrel::transport
