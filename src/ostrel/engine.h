#pragma once
// The engine as a whole: a forwarding pipeline (ostrel/pipeline/) wired to
// the tunnels that serve its CONNECT requests (ostrel/tunnel/). Serve it
// with a listener (ostrel/listener/listener.h):
//
//   auto server = NewProxyHttpServer();
//   server->Tr = transport;
//   auto listener = Listener::Listen("127.0.0.1:0", nullptr, [server](auto& w, auto r) {
//     return server->ServeHTTP(w, std::move(r));
//   });

#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

// Forward mode with the defaults: CONNECT opens tunnels, dialled through
// the proxy HTTPS_PROXY names when set (no Tr yet: the owner sets one).
ProxyHttpServerPtr NewProxyHttpServer();
// Reverse mode: origin-form requests, to be rewritten by a request handler.
ProxyHttpServerPtr NewReverseProxyHttpServer();

}  // namespace sealpost::ostrel
