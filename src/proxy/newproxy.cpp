#include "proxy/newproxy.h"

#include <regex>

#include "config/config.h"
#include "log/logger.h"
#include "metrics/registry.h"
#include "ostrel/certs/cache.h"
#include "ostrel/certs/tlsconfig.h"
#include "ostrel/engine.h"
#include "proxy/clienttransport.h"

namespace sealpost::proxy {

Result<std::shared_ptr<const ostrel::certs::CA>> readCA(const std::string& caKeyPath, const std::string& caCertPath) {
  auto cert = config::ReadFile(caCertPath);
  if (!cert) return Fail(cert.error());
  auto key = config::ReadFile(caKeyPath);
  if (!key) return Fail(key.error());
  return ostrel::certs::CAFromPEM(*cert, *key);
}

Result<ConnectHook> setupMITMHandler(const std::string& caKeyPath, const std::string& caCertPath) {
  auto ca = readCA(caKeyPath, caCertPath);
  if (!ca) return Fail(ca.error());
  auto settings = ostrel::certs::TLSConfigFromCA(*ca);
  // The hook keeps the series for as long as the proxy has its cache.
  std::shared_ptr<metrics::Registration> cacheEntries;
  if (metrics::Enabled() && (*ca)->cache) {
    cacheEntries = std::make_shared<metrics::Registration>(metrics::Default().NewGaugeFunc(
        "sealpost_mint_cache_entries", "Minted host certificates held for reuse.", {},
        [cache = (*ca)->cache] { return static_cast<double>(cache->Size()); }));
  }
  return ConnectHook([settings, cacheEntries](const std::string& host, ostrel::ProxyCtx&) {
    auto action = std::make_shared<const ostrel::ConnectAction>(
        ostrel::ConnectAction{ostrel::TunnelInterceptTLS, {}, settings});
    return ostrel::ConnectResult{std::move(action), host};
  });
}

Result<ConnectHook> rejectMITMHandler() {
  return ConnectHook([](const std::string& host, ostrel::ProxyCtx&) {
    // One text for every host, so that the logger's repeat filter holds a
    // flood of them to one line per interval.
    log::Warnf("Refused a CONNECT: HTTPS interception is off because no CA is configured "
               "(signer_proxy.ca_key_file and ca_crt_file)");
    auto action = std::make_shared<const ostrel::ConnectAction>(ostrel::ConnectAction{ostrel::TunnelReject, {}, {}});
    return ostrel::ConnectResult{std::move(action), host};
  });
}

Result<ProxyListenerPtr> NewProxy(Handler proxyHandler, const std::string& caKeyPath, const std::string& caCertPath,
                          const std::vector<std::string>& trustedCertificatePaths,
                          const config::ProxyLimits& limits) {
  Result<ConnectHook> hook;
  if (!caKeyPath.empty() && !caCertPath.empty()) {
    hook = setupMITMHandler(caKeyPath, caCertPath);
    if (!hook) return Fail(hook.error());
  } else {
    log::Warnf("No CA keypair specified, the proxy will not be able to forward requests to TLS endpoints.");
    hook = rejectMITMHandler();
  }

  auto server = ostrel::NewProxyHttpServer();
  auto transport = setupClientTransport(trustedCertificatePaths, limits);
  if (!transport) return Fail(transport.error());
  server->Tr = *transport;
  server->UpstreamTimeout = limits.upstream_timeout;
  server->UpstreamIdleTimeout = limits.idle_timeout;
  server->ReadHeaderTimeout = limits.read_header_timeout;
  server->IdleTimeout = limits.idle_timeout;
  server->TunnelIdleTimeout = limits.tunnel_idle_timeout;
  server->Verbose = log::GetLevel() == log::Level::Debug;

  // Plain requests to port 80 match the first entry, every other request
  // (those inside intercepted tunnels too) the second: the hook runs once per
  // request. Every CONNECT, to port 80 too, goes to the CONNECT hook: a tunnel
  // relayed blind would carry its requests unsigned.
  const std::regex port80("^.*:80$", std::regex::ECMAScript | std::regex::nosubs | std::regex::optimize);
  // Both entries test every request's Host. Only a Host that ends in ":80"
  // can match the expression, so the others (every request inside a tunnel
  // to port 443) are decided without running it: 8,200 of the 79,500
  // instructions of a kept-alive intercepted request (10 %, callgrind on
  // bench/connect's proxy).
  auto matches = ostrel::ReqHostMatches({port80});
  auto toPort80 = std::make_shared<ostrel::ReqConditionFunc>(
      [matches](const ostrel::RequestPtr& request, ostrel::ProxyCtx& ctx) {
        return request->host.ends_with(":80") && matches->HandleReq(request, ctx);
      });
  server->OnRequest({toPort80}).DoFunc(proxyHandler);
  auto others = server->OnRequest({ostrel::Not(toPort80)});
  others.DoFunc(proxyHandler);
  server->OnRequest().HandleConnectFunc(*hook);
  return std::make_shared<ProxyListener>(std::move(server), limits);
}

}  // namespace sealpost::proxy
