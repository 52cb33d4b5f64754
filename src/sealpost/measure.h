#pragma once
// The request path's measurements of one proxy, taken around its hook:
// sealpost_request_duration_seconds (the time in the hook, upstream left
// out), sealpost_request_total_duration_seconds (from the hook's start until
// the response head is back, upstream included) and
// sealpost_upstream_errors_total (round trips that failed: answered 500, or
// 504 on an upstream timeout; not a client's malformed body).
// Labelled proxy="signer" or proxy="verifier".
//
//   auto proxy = proxy::NewReverseProxy(Measured(hook, "verifier"));
//   MeasureResponses((*proxy)->server(), "verifier");

#include <string>

#include "ostrel/pipeline/server.h"
#include "proxy/handler.h"

namespace sealpost {

// The hook, timed. Keeps its start in ctx.UserData for MeasureResponses.
proxy::Handler Measured(proxy::Handler hook, const std::string& proxyName);

// Adds the response hook that completes the measurements; after every other.
void MeasureResponses(ostrel::ProxyHttpServer& server, const std::string& proxyName);

}  // namespace sealpost
