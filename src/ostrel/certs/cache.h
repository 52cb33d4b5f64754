#pragma once
// MintCache: the minted TLS settings of recently intercepted hosts, least
// recently used out. Minting a 2048-bit key costs tens of milliseconds of
// CPU; since minting is deterministic, a cached result is byte for byte what
// minting again would give, so repeat tunnels to a host cost no key
// generation and a burst of CONNECTs cannot pin the CPU.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ostrel/certs/certs.h"

namespace boost::asio::ssl {
class context;
}

namespace sealpost::ostrel::certs {

// One host's minted certificate and key, with the TLS server settings that
// present them. Immutable once built; shared by every tunnel to that host.
struct HostTLS {
  Minted minted;
  std::shared_ptr<boost::asio::ssl::context> context;
};

class MintCache {
 public:
  explicit MintCache(std::size_t capacity) : capacity_(capacity) {}

  // The entry for key (marking it most recently used), or none.
  std::shared_ptr<const HostTLS> Get(const std::string& key);
  // Stores value under key, dropping the least recently used entry when full.
  void Put(const std::string& key, std::shared_ptr<const HostTLS> value);
  std::size_t Size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const HostTLS>>;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace sealpost::ostrel::certs
