#pragma once
// The verifier's upstream routing: rewrites an accepted request, in place, so
// that the engine forwards it to the configured upstream — an HTTP(S) base URL
// or a Unix-domain socket named "unix:<path>".
//
//   auto route = router::newRouter(*cfg.upstream);
//   route(request, ctx);  // request now names the upstream

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "error/error.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/http/message.h"
#include "url/url.h"

namespace sealpost::jwt::router {

// Changes the request (and, for sockets, the context) in place.
using Router = std::function<void(const ostrel::RequestPtr&, ostrel::ProxyCtx&)>;

// How requests go to the upstream (the verifier's upstream_protocol):
// HTTP/1.1, HTTP/2, or HTTP/2 for the requests that came over HTTP/2.
enum class UpstreamProtocol { kHttp1, kHttp2, kAuto };
// "http1", "http2" or "auto"; fails for any other text.
Result<UpstreamProtocol> ParseUpstreamProtocol(std::string_view text);

// Builds the router once per verifier handler; read-only afterwards and safe
// to call from every request task at once. limits: those on a socket
// upstream's answers and on HTTP/2 upstreams' (the engine's transport keeps
// its own for HTTP/1.1 to the others).
Router newRouter(const url::Url& upstream, const config::ProxyLimits& limits = {},
                 UpstreamProtocol protocol = UpstreamProtocol::kHttp1);

// Joins a base path and a request path with exactly one slash between them.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// A round-tripper with a connection pool of its own whose every connection
// goes to one Unix-domain socket, whatever host the request names; the
// upstream's answers are limited by upstream_timeout and idle_timeout.
ostrel::RoundTripperPtr newUnixRoundTripper(std::string socketPath, const config::ProxyLimits& limits = {});

}  // namespace sealpost::jwt::router
