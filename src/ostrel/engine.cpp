#include "ostrel/engine.h"

#include "ostrel/tunnel/connect.h"

namespace sealpost::ostrel {

ProxyHttpServerPtr NewProxyHttpServer() {
  auto server = std::make_shared<ProxyHttpServer>();
  server->ConnectDial = dialerFromEnv(*server);
  // The server owns the handler, so the handler's pointer never outlives it.
  server->ConnectHandler = [raw = server.get()](ResponseWriter& w, RequestPtr request) {
    return HandleConnect(*raw, w, std::move(request));
  };
  return server;
}

ProxyHttpServerPtr NewReverseProxyHttpServer() {
  auto server = NewProxyHttpServer();
  server->setReverseProxy(true);
  server->NonproxyHandler = RefusalHandler("This is a reverse proxy server. Does not respond to proxy requests.");
  return server;
}

}  // namespace sealpost::ostrel
