#pragma once
// NewProxy: the signer's forward proxy. Plain requests go through the hook;
// CONNECTs to port 80 are relayed untouched; every other CONNECT is
// intercepted as TLS under the configured CA (a certificate minted for the
// target host), each request inside passing through the hook, or, without a
// CA, refused by closing the connection.
//
//   auto proxy = proxy::NewProxy(sign, "ca.key", "ca.crt", {"roots.pem"});
//   (*proxy)->Serve("127.0.0.1:8080", "", "", 5s);

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "ostrel/certs/certs.h"
#include "ostrel/pipeline/dispatch.h"
#include "proxy/handler.h"
#include "proxy/proxylistener.h"

namespace sealpost::proxy {

// The signer (forward) proxy. The CA is read once, here; the trusted
// certificates replace the system roots for outgoing TLS when any are given.
// limits: the listener's and those on the upstreams' answers.
Result<ProxyListenerPtr> NewProxy(Handler proxyHandler, const std::string& caKeyPath, const std::string& caCertPath,
                          const std::vector<std::string>& trustedCertificatePaths,
                          const config::ProxyLimits& limits = {});

// The CONNECT hooks: intercept as TLS under the CA read from the files, or
// refuse every tunnel. Both hand the host on unchanged.
using ConnectHook = ostrel::FuncHttpsHandler::Func;
Result<ConnectHook> setupMITMHandler(const std::string& caKeyPath, const std::string& caCertPath);
Result<ConnectHook> rejectMITMHandler();

// Reads the certificate file (first) and the key file as PEM; the key must
// match the first certificate.
Result<std::shared_ptr<const ostrel::certs::CA>> readCA(const std::string& caKeyPath, const std::string& caCertPath);

}  // namespace sealpost::proxy
