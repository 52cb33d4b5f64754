// The signer proxy's outgoing transport.

#include "proxy/clienttransport.h"

#include <chrono>

#include "config/config.h"

namespace sealpost::proxy {
namespace transport = ostrel::transport;

void applyUpstreamLimits(transport::Options& options, const config::ProxyLimits& limits) {
  options.response_header_timeout = limits.upstream_timeout;
  options.response_body_timeout = limits.idle_timeout;
  // A destination that accepts and then says nothing holds a handshake as
  // long as it holds back an answer: the same limit serves both.
  options.tls_handshake_timeout = limits.upstream_timeout;
  options.dial_timeout = limits.dial_timeout;
  options.idle_timeout = limits.upstream_idle_timeout;
  // A request with "Expect: 100-continue" sends its body only once the
  // upstream has said 100 (the client's own 100 follows from that): a refusal
  // arrives before the body. An upstream that ignores the field gets the
  // body after the wait curl itself would give it.
  options.expect_continue_timeout = std::chrono::seconds(1);
}

Result<transport::TransportPtr> setupClientTransport(const std::vector<std::string>& certificatePaths,
                                                     const config::ProxyLimits& limits) {
  transport::Options options;  // no proxy, connections reused
  applyUpstreamLimits(options, limits);
  if (!certificatePaths.empty()) {
    std::vector<std::string> roots;
    for (const std::string& path : certificatePaths) {
      auto text = config::ReadFile(path);
      if (!text) return Failf("Could not load certificate '{}': {}", path, text.error().message());
      roots.push_back(std::move(*text));
    }
    auto tls = transport::NewTlsConfig(std::move(roots));
    if (!tls) return Fail(tls.error());
    options.tls = std::move(*tls);
  }
  return transport::NewTransport(std::move(options));
}

}  // namespace sealpost::proxy
