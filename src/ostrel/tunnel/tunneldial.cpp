// The target side of CONNECT tunnels: opened by the tunnel capability of the
// server's round tripper (its dial and TLS settings), directly or through an
// upstream proxy.

#include <variant>

#include "ostrel/tunnel/connect.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;

namespace {

// The server's round tripper's own way of opening tunnels, or the plain one.
transport::TunnelDialer& tunnelDialer(ProxyHttpServer& server) {
  if (server.Tr) {
    if (auto* dialer = server.Tr->Tunnels()) return *dialer;
  }
  return transport::DefaultTunnelDialer();
}

asio::awaitable<Result<ByteStreamPtr>> dialTunnel(ProxyHttpServer& server, std::string network, std::string address,
                                            const transport::TunnelProxy* proxy) {
  auto opened = co_await tunnelDialer(server).DialTunnel(std::move(network), std::move(address), proxy);
  if (!opened) co_return Fail(opened.error());
  co_return std::visit(
      [&](auto& stream) {
        return std::make_unique<ByteStream>(std::move(stream), std::move(opened->buffered), std::move(opened->remote));
      },
      opened->stream);
}

}  // namespace

asio::awaitable<Result<ByteStreamPtr>> dial(ProxyHttpServer& server, std::string network, std::string address) {
  return dialTunnel(server, std::move(network), std::move(address), nullptr);
}

TunnelDialFunc NewConnectDialToProxy(ProxyHttpServer& server, const std::string& https_proxy) {
  auto proxy = transport::ParseTunnelProxy(https_proxy);
  if (!proxy) return nullptr;
  return [&server, proxy = std::move(*proxy)](std::string network,
                                              std::string address) -> asio::awaitable<Result<ByteStreamPtr>> {
    return dialTunnel(server, std::move(network), std::move(address), &proxy);
  };
}

TunnelDialFunc dialerFromEnv(ProxyHttpServer& server) {
  const std::string https_proxy = transport::ReadProxyEnvironment().https_proxy;
  if (https_proxy.empty()) return nullptr;
  return NewConnectDialToProxy(server, https_proxy);
}

}  // namespace sealpost::ostrel
