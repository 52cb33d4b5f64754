#pragma once
// The signer proxy's outgoing transport: trusts the system roots, or only the
// certificates of the given PEM files; no proxy from the environment, no time
// limits, connections reused.

#include <string>
#include <vector>

#include "error/error.h"
#include "ostrel/transport/transport.h"

namespace sealpost::proxy {

// Fails with "Could not load certificate '<path>': <reason>" when a file
// cannot be read; a file holding no certificate adds no root and is accepted.
Result<ostrel::transport::TransportPtr> setupClientTransport(
    const std::vector<std::string>& certificatePaths);

}  // namespace sealpost::proxy
