#include "jwt/router/router.h"

#include <utility>

#include "log/logger.h"
#include "ostrel/transport/http2transport.h"
#include "ostrel/transport/transport.h"

namespace sealpost::jwt::router {
namespace {

constexpr std::string_view kUnixPrefix = "unix:";

// The limits on an upstream's answers, on the transport's options.
ostrel::transport::Options upstreamOptions(ostrel::transport::Options options, const config::ProxyLimits& limits) {
  options.response_header_timeout = limits.upstream_timeout;
  options.response_body_timeout = limits.idle_timeout;
  // A destination that accepts and then says nothing holds a handshake as
  // long as it holds back an answer: the same limit serves both.
  options.tls_handshake_timeout = limits.upstream_timeout;
  options.dial_timeout = limits.dial_timeout;
  options.idle_timeout = limits.upstream_idle_timeout;
  return options;
}

// Which requests go over HTTP/2.
bool overHttp2(UpstreamProtocol protocol, const ostrel::Request& request) {
  return protocol == UpstreamProtocol::kHttp2 || (protocol == UpstreamProtocol::kAuto && request.proto_major == 2);
}

ostrel::RoundTripperPtr newHttp2RoundTripper(ostrel::transport::Options options) {
  auto transport = ostrel::transport::NewHttp2Transport(std::move(options));
  if (!transport) log::Panicf("Could not create the HTTP/2 upstream transport: {}", transport.error().message());
  return std::move(*transport);
}

// Requests to a socket are plain HTTP; an empty trust list keeps the
// transport from loading the system store it will never use.
ostrel::transport::Options socketOptions(std::string socketPath, const config::ProxyLimits& limits) {
  auto options = upstreamOptions(ostrel::transport::UnixSocketOptions(std::move(socketPath)), limits);
  auto tls = ostrel::transport::NewTlsConfig({});
  if (!tls) log::Panicf("Could not create the upstream socket transport: {}", tls.error().message());
  options.tls = std::move(*tls);
  return options;
}

Router socketRouter(std::string socketPath, const config::ProxyLimits& limits, UpstreamProtocol protocol) {
  auto http1 = protocol == UpstreamProtocol::kHttp2 ? nullptr : newUnixRoundTripper(socketPath, limits);
  auto http2 = protocol == UpstreamProtocol::kHttp1 ? nullptr : newHttp2RoundTripper(socketOptions(socketPath, limits));
  return [socketPath = std::move(socketPath), http1 = std::move(http1), http2 = std::move(http2), protocol](
             const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) {
    ctx.RoundTripper = overHttp2(protocol, *request) ? http2 : http1;
    request->url.scheme = "http";
    // The engine refuses to forward without a host; the socket path is what
    // the connection pool keys its idle connections by.
    request->url.host = socketPath;
  };
}

Router httpRouter(url::Url upstream, const config::ProxyLimits& limits, UpstreamProtocol protocol) {
  ostrel::RoundTripperPtr http2;
  if (protocol != UpstreamProtocol::kHttp1) {
    auto options = upstreamOptions(ostrel::transport::DefaultOptions(), limits);
    options.proxy = ostrel::transport::ProxyFromEnvironment();
    http2 = newHttp2RoundTripper(std::move(options));
  }
  // HTTP/1.1 goes through the engine's own transport.
  return [upstream = std::move(upstream), http2 = std::move(http2), protocol](const ostrel::RequestPtr& request,
                                                                             ostrel::ProxyCtx& ctx) {
    if (overHttp2(protocol, *request)) ctx.RoundTripper = http2;
    url::Url& target = request->url;
    // "OPTIONS *" asks about the upstream server as a whole: the asterisk
    // goes as it came, never joined to the upstream's path.
    if (target.path == "*" && target.raw_path.empty() && target.raw_query.empty()) {
      target.scheme = upstream.scheme;
      target.host = upstream.host;
      return;
    }
    const bool escaped = !upstream.raw_path.empty() || !target.raw_path.empty();
    std::string rawPath = escaped ? singleJoiningSlash(upstream.EscapedPath(), target.EscapedPath())
                                  : std::string();
    target.scheme = upstream.scheme;
    target.host = upstream.host;
    target.path = singleJoiningSlash(upstream.path, target.path);
    target.raw_path = std::move(rawPath);
    if (!upstream.raw_query.empty() && !target.raw_query.empty()) {
      target.raw_query = upstream.raw_query + "&" + target.raw_query;
    } else {
      target.raw_query = upstream.raw_query + target.raw_query;
    }
  };
}

}  // namespace

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aSlash = a.ends_with('/');
  const bool bSlash = b.starts_with('/');
  if (aSlash && bSlash) return std::string(a) + std::string(b.substr(1));
  if (aSlash || bSlash) return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

Result<UpstreamProtocol> ParseUpstreamProtocol(std::string_view text) {
  if (text == "http1") return UpstreamProtocol::kHttp1;
  if (text == "http2") return UpstreamProtocol::kHttp2;
  if (text == "auto") return UpstreamProtocol::kAuto;
  return Failf("upstream_protocol: \"{}\" is none of http1, http2, auto", text);
}

ostrel::RoundTripperPtr newUnixRoundTripper(std::string socketPath, const config::ProxyLimits& limits) {
  auto transport = ostrel::transport::NewTransport(socketOptions(std::move(socketPath), limits));
  if (!transport) {
    log::Panicf("Could not create the upstream socket transport: {}", transport.error().message());
  }
  return std::move(*transport);
}

Router newRouter(const url::Url& upstream, const config::ProxyLimits& limits, UpstreamProtocol protocol) {
  // The canonical text decides: unix:/run/app.sock is written unix:///run/app.sock,
  // so its socket path is ///run/app.sock, which names the same file.
  std::string text = upstream.String();
  if (text.starts_with(kUnixPrefix)) return socketRouter(text.substr(kUnixPrefix.size()), limits, protocol);
  return httpRouter(upstream, limits, protocol);
}

}  // namespace sealpost::jwt::router
