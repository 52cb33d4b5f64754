#include "ostrel/certs/tlsconfig.h"

#include <boost/asio/ssl/context.hpp>

#include "metrics/registry.h"
#include "ostrel/certs/cache.h"
#include "ostrel/certs/openssl.h"
#include "ostrel/connect.h"

namespace sealpost::ostrel::certs {

namespace ssl = boost::asio::ssl;

namespace {

Result<TLSConfigPtr> presenting(const Minted& minted) {
  auto settings = defaultTLSConfig();
  SSL_CTX* native = settings->native_handle();
  if (SSL_CTX_use_certificate(native, minted.certificates.at(0).get()) != 1 ||
      SSL_CTX_add1_chain_cert(native, minted.certificates.at(1).get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, minted.key.get()) != 1) {
    return Fail(OpenSSLError("tls: cannot use minted certificate"));
  }
  return settings;
}

}  // namespace

Result<TLSConfigPtr> hostTLSConfig(const CA& ca, const std::string& name) {
  // Minting takes tens of milliseconds: counting it costs nothing to speak of.
  static const metrics::Counter mintedCertificates = metrics::Default().NewCounter(
      "sealpost_minted_certificates_total", "Host certificates minted for intercepted TLS tunnels.");
  const std::vector<std::string> hosts{name};
  auto mint = [&]() -> Result<MintCache::Value> {
    auto minted = signHost(ca, hosts);
    if (!minted) return Fail(minted.error());
    mintedCertificates.Inc();
    auto settings = presenting(*minted);
    if (!settings) return Fail(settings.error());
    return std::make_shared<const HostTLS>(HostTLS{std::move(*minted), std::move(*settings)});
  };
  // Keyed like the serial number: the sorted names, each closed by a comma.
  const std::string key = name + ",";
  auto host = ca.cache ? ca.cache->GetOrMint(key, mint) : mint();
  if (!host) return Fail(host.error());
  return (*host)->context;
}

}  // namespace sealpost::ostrel::certs
