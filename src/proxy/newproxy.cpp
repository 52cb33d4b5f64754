#include "proxy/newproxy.h"

#include <regex>

#include "config/config.h"
#include "log/logger.h"
#include "ostrel/certs/tlsconfig.h"
#include "ostrel/server.h"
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
  return ConnectHook([settings](const std::string& host, ostrel::ProxyCtx&) {
    auto action = std::make_shared<const ostrel::ConnectAction>(
        ostrel::ConnectAction{ostrel::TunnelInterceptTLS, {}, settings});
    return ostrel::ConnectResult{std::move(action), host};
  });
}

Result<ConnectHook> rejectMITMHandler() {
  return ConnectHook([](const std::string& host, ostrel::ProxyCtx&) {
    auto action = std::make_shared<const ostrel::ConnectAction>(ostrel::ConnectAction{ostrel::TunnelReject, {}, {}});
    return ostrel::ConnectResult{std::move(action), host};
  });
}

Result<ProxyPtr> NewProxy(Handler proxyHandler, const std::string& caKeyPath, const std::string& caCertPath,
                          const std::vector<std::string>& trustedCertificatePaths) {
  Result<ConnectHook> hook;
  if (!caKeyPath.empty() && !caCertPath.empty()) {
    hook = setupMITMHandler(caKeyPath, caCertPath);
    if (!hook) return Fail(hook.error());
  } else {
    log::Warnf("No CA keypair specified, the proxy will not be able to forward requests to TLS endpoints.");
    hook = rejectMITMHandler();
  }

  auto server = ostrel::NewProxyHttpServer();
  auto transport = setupClientTransport(trustedCertificatePaths);
  if (!transport) return Fail(transport.error());
  server->Tr = *transport;
  server->Verbose = log::GetLevel() == log::Level::Debug;

  // Plain requests to port 80 match the first entry, every other request
  // (those inside intercepted tunnels too) the second: the hook runs once per
  // request. A CONNECT to port 80 matches no CONNECT entry and is relayed.
  const std::regex port80("^.*:80$");
  server->OnRequest({ostrel::ReqHostMatches({port80})}).DoFunc(proxyHandler);
  auto others = server->OnRequest({ostrel::Not(ostrel::ReqHostMatches({port80}))});
  others.HandleConnectFunc(*hook);
  others.DoFunc(proxyHandler);
  return std::make_shared<Proxy>(std::move(server));
}

}  // namespace sealpost::proxy
