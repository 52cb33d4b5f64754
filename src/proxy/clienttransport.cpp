// The signer proxy's outgoing transport.

#include "proxy/clienttransport.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sealpost::proxy {
namespace transport = ostrel::transport;

namespace {

// The C library's wording in lower case ("no such file or directory").
std::string Reason(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Failf("open {}: {}", path, Reason(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return Failf("read {}: {}", path, Reason(errno));
  return text.str();
}

}  // namespace

Result<transport::TransportPtr> setupClientTransport(const std::vector<std::string>& certificatePaths) {
  transport::Options options;  // no proxy, no time limits, connections reused
  if (!certificatePaths.empty()) {
    std::vector<std::string> roots;
    for (const std::string& path : certificatePaths) {
      auto text = ReadFile(path);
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
