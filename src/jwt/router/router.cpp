#include "jwt/router/router.h"

#include <utility>

#include "log/logger.h"
#include "ostrel/transport/transport.h"

namespace sealpost::jwt::router {
namespace {

constexpr std::string_view kUnixPrefix = "unix:";

Router socketRouter(std::string socketPath, const config::ProxyLimits& limits) {
  auto transport = newUnixRoundTripper(socketPath, limits);
  return [socketPath = std::move(socketPath), transport = std::move(transport)](
             const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) {
    ctx.RoundTripper = transport;
    request->url.scheme = "http";
    // The engine refuses to forward without a host; the socket path is what
    // the connection pool keys its idle connections by.
    request->url.host = socketPath;
  };
}

Router httpRouter(url::Url upstream) {
  return [upstream = std::move(upstream)](const ostrel::RequestPtr& request, ostrel::ProxyCtx&) {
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

ostrel::RoundTripperPtr newUnixRoundTripper(std::string socketPath, const config::ProxyLimits& limits) {
  auto options = ostrel::transport::UnixSocketOptions(std::move(socketPath));
  options.response_header_timeout = limits.upstream_timeout;
  options.response_body_timeout = limits.idle_timeout;
  // Requests to the socket are plain HTTP; an empty trust list keeps the
  // transport from loading the system store it will never use.
  auto tls = ostrel::transport::NewTlsConfig({});
  if (!tls) log::Panicf("Could not create the upstream socket transport: {}", tls.error().message());
  options.tls = std::move(*tls);
  auto transport = ostrel::transport::NewTransport(std::move(options));
  if (!transport) {
    log::Panicf("Could not create the upstream socket transport: {}", transport.error().message());
  }
  return std::move(*transport);
}

Router newRouter(const url::Url& upstream, const config::ProxyLimits& limits) {
  // The canonical text decides: unix:/run/app.sock is written unix:///run/app.sock,
  // so its socket path is ///run/app.sock, which names the same file.
  std::string text = upstream.String();
  if (text.starts_with(kUnixPrefix)) return socketRouter(text.substr(kUnixPrefix.size()), limits);
  return httpRouter(upstream);
}

}  // namespace sealpost::jwt::router
