#pragma once
// The signer proxy's outgoing transport: trusts the system roots, or only the
// certificates of the given PEM files; no proxy from the environment, the
// configured limits on the upstream's answers, connections reused.

#include <string>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "ostrel/transport/transport.h"

namespace sealpost::proxy {

// Fails with "Could not load certificate '<path>': <reason>" when a file
// cannot be read; a file holding no certificate adds no root and is accepted.
Result<ostrel::transport::TransportPtr> setupClientTransport(
    const std::vector<std::string>& certificatePaths, const config::ProxyLimits& limits = {});

// Sets the limits toward the upstream into transport options: the dial,
// the TLS handshake and the wait for a response head (both upstream_timeout),
// the longest pause in a response body, and how long a pooled connection
// may stay idle.
void applyUpstreamLimits(ostrel::transport::Options& options, const config::ProxyLimits& limits);

}  // namespace sealpost::proxy
