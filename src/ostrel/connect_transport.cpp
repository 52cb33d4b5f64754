// The CONNECT dialing that needs the engine's client transport: its dial
// override and its TLS client settings.

#include <boost/asio/write.hpp>

#include "ostrel/connect.h"
#include "ostrel/connect_detail.h"
#include "ostrel/transport/detail.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel {

namespace asio = boost::asio;

namespace {

transport::Transport* clientTransport(ProxyHttpServer& server) {
  return dynamic_cast<transport::Transport*>(server.Tr.get());
}

}  // namespace

asio::awaitable<Result<ConnPtr>> dial(ProxyHttpServer& server, std::string network, std::string address) {
  if (auto* tr = clientTransport(server); tr != nullptr && tr->HasDialOverride()) {
    auto stream = co_await tr->Dial(network, address);
    if (!stream) co_return Fail(stream.error());
    co_return std::make_unique<Conn>(std::move(*stream), std::string(), address);
  }
  // The client transport's own TCP dial, without its time limits: tunnels
  // have none.
  auto stream = co_await transport::detail::DialTcp(network, address, {}, {});
  if (!stream) co_return Fail(stream.error());
  co_return std::make_unique<Conn>(std::move(*stream), std::string(), address);
}

DialFunc newTlsConnectDialer(ProxyHttpServer& server, std::string proxy_address, std::string server_name) {
  return [&server, proxy_address = std::move(proxy_address), server_name = std::move(server_name)](
             std::string network, std::string address) -> asio::awaitable<Result<ConnPtr>> {
    auto conn = co_await dial(server, network, proxy_address);
    if (!conn) co_return Fail(conn.error());
    // The transport's settings as they are now; without a client transport,
    // the system's roots.
    transport::TlsConfigPtr tls;
    if (auto* tr = clientTransport(server)) tls = tr->Tls();
    if (!tls) {
      auto system = transport::NewSystemTlsConfig();
      if (!system) co_return Fail(system.error());
      tls = *system;
    }
    const std::string remote = (*conn)->RemoteAddr();
    // The proxy must prove it is the host the URL names.
    auto stream = co_await transport::Handshake(std::move((*conn)->socket()), *tls, server_name);
    if (!stream) co_return Fail(stream.error());
    const std::string request = connectdetail::connectRequest(address);
    (void)co_await asio::async_write(**stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    auto answer = co_await connectdetail::readConnectAnswer(**stream, std::size_t{500});
    if (!answer) {
      boost::system::error_code ignored;
      (*stream)->next_layer().close(ignored);
      co_return Fail(answer.error());
    }
    co_return std::make_unique<Conn>(std::move(*stream), std::move(*answer), remote);
  };
}

}  // namespace sealpost::ostrel
