// The target side of the engine's tunnels: straight to the target or
// through an upstream proxy that is asked with CONNECT, opened the way the
// transport opens its own connections.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrel/http/requesthead.h"
#include "ostrel/transport/detail.h"
#include "ostrel/transport/proxyconnect.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;

namespace {

// The first bytes of a TLS proxy's refusal are kept; a plain proxy's whole.
constexpr std::size_t kTlsRefusalBody = 500;

// The proxy's answer as the tunnel's failure, or none when it opened the tunnel.
std::optional<Error> Refusal(const ProxyConnectReply& reply) {
  if (reply.read_error) return Errorf("read CONNECT answer: {}", reply.read_error.message());
  if (reply.status != 200) return Errorf("proxy refused connection{}", reply.body);
  return std::nullopt;
}

// Dials for tunnels through transport (when it overrides the dial), else by
// TCP within the transport's dial limit (none without a transport); a TLS
// proxy is checked with the transport's settings and handshake limit, or the
// system roots without a transport.
asio::awaitable<Result<TunnelStream>> OpenEngineTunnel(Transport* transport, std::string network, std::string address,
                                                 const TunnelProxy* proxy) {
  auto dial = [transport](std::string network, std::string address) -> asio::awaitable<Result<Stream>> {
    if (transport != nullptr && transport->HasDialOverride()) {
      co_return co_await transport->Dial(std::move(network), std::move(address));
    }
    const auto timeout = transport != nullptr ? transport->options().dial_timeout : std::chrono::nanoseconds{};
    co_return co_await detail::DialTcp(std::move(network), std::move(address), timeout, {});
  };
  if (proxy == nullptr) {
    auto stream = co_await dial(network, address);
    if (!stream) co_return Fail(stream.error());
    co_return TunnelStream{std::move(*stream), std::string(), std::move(address)};
  }

  auto stream = co_await dial(network, proxy->address);
  if (!stream) co_return Fail(stream.error());
  RequestHead head;
  Header fields;
  fields.Add("User-Agent", "sealpost");
  if (auto made = RenderRequestHead(ConnectRequest(address, std::move(fields)), {.target = RequestTarget::kAuthority},
                                    head);
      !made) {
    co_return Fail(made.error());
  }
  if (!proxy->tls) {
    auto reply = co_await ProxyConnect(*stream, head.text, std::nullopt);
    if (auto refused = Refusal(reply)) {
      boost::system::error_code ignored;
      stream->close(ignored);
      co_return Fail(*refused);
    }
    co_return TunnelStream{std::move(*stream), std::move(reply.buffered), proxy->address};
  }

  TlsConfigPtr tls = transport != nullptr ? transport->Tls() : nullptr;
  if (!tls) {
    auto system = NewSystemTlsConfig();
    if (!system) co_return Fail(system.error());
    tls = *system;
  }
  // The proxy must prove it is the host the URL names.
  const auto handshake_timeout =
      transport != nullptr ? transport->options().tls_handshake_timeout : std::chrono::nanoseconds{};
  auto secured = co_await Handshake(std::move(*stream), *tls, proxy->server_name, handshake_timeout);
  if (!secured) co_return Fail(secured.error());
  auto reply = co_await ProxyConnect(**secured, head.text, kTlsRefusalBody);
  if (auto refused = Refusal(reply)) {
    boost::system::error_code ignored;
    (*secured)->next_layer().close(ignored);
    co_return Fail(*refused);
  }
  co_return TunnelStream{std::move(*secured), std::move(reply.buffered), proxy->address};
}

class DirectTunnels final : public TunnelDialer {
 public:
  asio::awaitable<Result<TunnelStream>> DialTunnel(std::string network, std::string address,
                                                   const TunnelProxy* proxy) override {
    return OpenEngineTunnel(nullptr, std::move(network), std::move(address), proxy);
  }
};

}  // namespace

std::optional<TunnelProxy> ParseTunnelProxy(const std::string& text) {
  auto parsed = url::Url::Parse(text);
  if (!parsed) return std::nullopt;
  TunnelProxy proxy;
  proxy.address = parsed->host;
  if (parsed->scheme.empty() || parsed->scheme == "http") {
    if (proxy.address.find(':') == std::string::npos) proxy.address += ":80";
    return proxy;
  }
  if (parsed->scheme == "https") {
    if (proxy.address.find(':') == std::string::npos) proxy.address += ":443";
    proxy.tls = true;
    proxy.server_name = parsed->Hostname();
    return proxy;
  }
  return std::nullopt;
}

TunnelDialer& DefaultTunnelDialer() {
  static DirectTunnels dialer;
  return dialer;
}

asio::awaitable<Result<TunnelStream>> Transport::DialTunnel(std::string network, std::string address,
                                                            const TunnelProxy* proxy) {
  return OpenEngineTunnel(this, std::move(network), std::move(address), proxy);
}

}  // namespace sealpost::ostrel::transport
