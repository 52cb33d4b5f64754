#include "proxy/proxylistener.h"

#include <openssl/ssl.h>

#include <map>
#include <tuple>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "config/config.h"
#include "log/logger.h"
#include "ostrel/engine.h"
#include "ostrel/listener/listener.h"
#include "ostrel/transport/transport.h"
#include "proxy/clienttransport.h"

namespace sealpost::proxy {

namespace {

namespace ssl = boost::asio::ssl;

Status Readable(const std::string& path) {
  if (auto text = config::ReadFile(path); !text) return Fail(text.error());
  return {};
}

// The protocols offered to clients that negotiate one, in the order the
// listener prefers them: HTTP/2 first when it is on, else HTTP/1.1 alone.
const unsigned char kH2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
const unsigned char* const kHttp11 = kH2AndHttp11 + 3;
constexpr unsigned int kHttp11Size = sizeof kH2AndHttp11 - 3;

// arg is non-null when HTTP/2 is offered.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void* arg) {
  const bool http2 = arg != nullptr;
  unsigned char* selected = nullptr;
  const int told = http2 ? SSL_select_next_proto(&selected, outlen, kH2AndHttp11, sizeof kH2AndHttp11, in, inlen)
                         : SSL_select_next_proto(&selected, outlen, kHttp11, kHttp11Size, in, inlen);
  if (told != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<ssl::context>> ServerTls(const std::string& crtFile, const std::string& keyFile, bool http2) {
  if (auto ok = Readable(crtFile); !ok) return Fail(ok.error());
  if (auto ok = Readable(keyFile); !ok) return Fail(ok.error());
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->use_certificate_chain_file(crtFile, ec);
  if (ec) return Failf("tls: failed to load certificate {}: {}", crtFile, ec.message());
  context->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Failf("tls: failed to load key {}: {}", keyFile, ec.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return Failf("tls: private key does not match public key");
  }
  // Any non-null argument says "h2 too".
  static int offer_http2 = 1;
  SSL_CTX_set_alpn_select_cb(context->native_handle(), SelectProtocol, http2 ? &offer_http2 : nullptr);
  return context;
}

// Reverse proxies with the same limits share one default transport, as HTTP
// clients share theirs: one pool of kept-alive upstream connections for the
// process.
Result<ostrel::RoundTripperPtr> sharedTransport(const config::ProxyLimits& limits) {
  static std::mutex mutex;
  using Key = std::tuple<config::Duration, config::Duration, config::Duration, config::Duration>;
  static std::map<Key, ostrel::RoundTripperPtr> transports;
  std::lock_guard lock(mutex);
  auto& shared =
      transports[{limits.upstream_timeout, limits.idle_timeout, limits.dial_timeout, limits.upstream_idle_timeout}];
  if (!shared) {
    auto options = ostrel::transport::DefaultOptions();
    options.proxy = ostrel::transport::ProxyFromEnvironment();
    applyUpstreamLimits(options, limits);
    auto made = ostrel::transport::NewTransport(std::move(options));
    if (!made) return Fail(made.error());
    shared = std::move(*made);
  }
  return shared;
}

// Holds the engine server for as long as the request's exchange runs, even
// when a reload has put another one in meanwhile.
boost::asio::awaitable<void> serveWith(ostrel::ProxyHttpServerPtr server, ostrel::ResponseWriter& w,
                                       ostrel::RequestPtr request) {
  co_await server->ServeHTTP(w, std::move(request));
}

// The TLS settings a listener on listenAddr gets from the files (none when
// both are empty).
Result<std::shared_ptr<ssl::context>> ListenerTls(const std::string& listenAddr, const std::string& crtFile,
                                                  const std::string& keyFile, bool http2) {
  if (crtFile.empty() || keyFile.empty()) return nullptr;
  if (listenAddr.starts_with("unix:")) {
    return Failf("Proxy is configured to terminate TLS but proxy listens on an UNIX socket.");
  }
  return ServerTls(crtFile, keyFile, http2);
}

}  // namespace

ProxyListener::ProxyListener(ostrel::ProxyHttpServerPtr server, const config::ProxyLimits& limits)
    : engine_(std::make_shared<std::atomic<ostrel::ProxyHttpServerPtr>>(std::move(server))), limits_(limits) {}

ProxyListener::~ProxyListener() = default;

Status ProxyListener::Serve(const std::string& listenAddr, const std::string& crtFile, const std::string& keyFile,
                    std::chrono::nanoseconds shutdownTimeout) {
  unixSocket_ = listenAddr.starts_with("unix:");
  const ostrel::ListenerLimits limits{limits_.read_header_timeout, limits_.idle_timeout, limits_.max_connections,
                                      limits_.http2};
  auto settings = ListenerTls(listenAddr, crtFile, keyFile, limits_.http2);
  if (!settings) return served_.Serve(Fail(settings.error()), shutdownTimeout);
  auto opened = ostrel::Listener::Listen(
      listenAddr, std::move(*settings),
      [engine = engine_](ostrel::ResponseWriter& w, ostrel::RequestPtr request) {
        return serveWith(engine->load(std::memory_order_acquire), w, std::move(request));
      },
      limits);
  return served_.Serve(std::move(opened), shutdownTimeout);
}

std::shared_ptr<ostrel::UpgradeCounts> ProxyListener::Upgrades() const { return engine_->load()->Upgrades; }

void ProxyListener::Adopt(const ProxyListener& fresh) {
  auto next = fresh.engine_->load();
  // The fresh server serves nothing yet; its upgrades count on from this one's.
  next->Upgrades = engine_->load()->Upgrades;
  engine_->store(std::move(next), std::memory_order_release);
}

Status ProxyListener::SetTls(const std::string& crtFile, const std::string& keyFile) {
  auto listener = served_.Current();
  if (!listener) return Failf("the proxy is not serving");
  auto settings = ListenerTls(unixSocket_ ? "unix:" : "", crtFile, keyFile, limits_.http2);
  if (!settings) return Fail(settings.error());
  listener->SetTls(std::move(*settings));
  return {};
}

stop::Done ProxyListener::Stop() { return served_.Stop(); }

Status CheckServerTls(const std::string& listenAddr, const std::string& crtFile, const std::string& keyFile) {
  if (auto settings = ListenerTls(listenAddr, crtFile, keyFile, false); !settings) return Fail(settings.error());
  return {};
}

Result<ProxyListenerPtr> NewReverseProxy(Handler proxyHandler, const config::ProxyLimits& limits,
                                         std::vector<std::string> allowedUpgrades) {
  auto server = ostrel::NewReverseProxyHttpServer();
  auto transport = sharedTransport(limits);
  if (!transport) return Fail(transport.error());
  server->Tr = std::move(*transport);
  server->UpstreamTimeout = limits.upstream_timeout;
  server->UpstreamIdleTimeout = limits.idle_timeout;
  server->ReadHeaderTimeout = limits.read_header_timeout;
  server->IdleTimeout = limits.idle_timeout;
  server->TunnelIdleTimeout = limits.tunnel_idle_timeout;
  server->AllowedUpgrades = std::move(allowedUpgrades);
  server->Verbose = log::GetLevel() == log::Level::Debug;
  server->OnRequest().DoFunc(std::move(proxyHandler));
  return std::make_shared<ProxyListener>(std::move(server), limits);
}


}  // namespace sealpost::proxy
