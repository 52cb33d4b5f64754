#pragma once
// Host certificates minted on the fly for intercepted TLS tunnels, signed by
// a CA that the proxy's clients trust.
//
// Minting is deterministic: the new key pair and the certificate derive from
// the CA's private key and the host names alone (through
// CounterEncryptorRand), so the same CA and host always give byte-identical
// results, in any process of the same build.
//
//   auto ca = CAFromPEM(cert_pem, key_pem);
//   auto minted = signHost(*ca, {"example.org"});  // minted->chain: host cert, CA cert

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "error/error.h"

namespace sealpost::ostrel::certs {

class MintCache;

// A CA key pair: the certificate chain (DER, the CA's own certificate first)
// and its private key, with the first certificate parsed. Shared read-only
// by every tunnel; the cache of minted results is its only mutable part and
// has a lock of its own.
struct CA {
  std::vector<std::string> chain;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> leaf;
  std::shared_ptr<MintCache> cache;
};

// The certificate chain [host certificate, CA certificate] (DER and parsed)
// and the host's new private key.
struct Minted {
  std::vector<std::string> chain;
  std::vector<std::shared_ptr<X509>> certificates;
  std::shared_ptr<EVP_PKEY> key;
};

// Mixed into every serial number, so that a change of the minting scheme or
// of the build's toolkit gives new serials.
inline constexpr std::string_view kSignerVersion = ":ostrel1";
// The toolkit this build was made with (compiler and OpenSSL versions).
std::string_view RuntimeVersion();

// Size of the host keys: OpenSSL at security level 2 refuses anything smaller.
inline constexpr int kHostKeyBits = 2048;

// Builds a CA from PEM texts: every CERTIFICATE block of cert_pem in order,
// and the first private key of key_pem, which must match the first
// certificate. The CA gets a minting cache of `cache_capacity` hosts.
Result<std::shared_ptr<const CA>> CAFromPEM(std::string_view cert_pem, std::string_view key_pem,
                                            std::size_t cache_capacity = 1024);

// SHA-1 over the texts sorted in byte order, each followed by ",".
std::array<std::uint8_t, 20> hashSorted(std::vector<std::string> texts);

// The host without its port: everything before the first ":", or, for a
// bracketed IPv6 literal ("[::1]:443"), the address between the brackets.
std::string stripPort(std::string_view host);

// Mints one certificate valid for all the names (IP literals become IP
// address entries, anything else DNS names), signed by the CA.
Result<Minted> signHost(const CA& ca, const std::vector<std::string>& hosts);

}  // namespace sealpost::ostrel::certs
