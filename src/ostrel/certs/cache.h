#pragma once
// MintCache: the minted TLS settings of recently intercepted hosts, least
// recently used out. Minting a 2048-bit key costs tens of milliseconds of
// CPU; since minting is deterministic, a cached result is byte for byte what
// minting again would give, so repeat tunnels to a host cost no key
// generation and a burst of CONNECTs cannot pin the CPU.

#include <cstddef>
#include <functional>
#include <future>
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

  using Value = std::shared_ptr<const HostTLS>;

  // The entry for key (marking it most recently used), or none.
  Value Get(const std::string& key);
  // The entry for key, minted and stored when missing. Concurrent callers
  // asking for the same missing key wait for one mint instead of each
  // minting; a failed mint is not stored, so the next caller tries again.
  Result<Value> GetOrMint(const std::string& key, const std::function<Result<Value>()>& mint);
  // Stores value under key, dropping the least recently used entry when full.
  void Put(const std::string& key, Value value);
  std::size_t Size() const;

 private:
  using Entry = std::pair<std::string, Value>;

  void putLocked(const std::string& key, Value value);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::unordered_map<std::string, std::shared_future<Result<Value>>> minting_;
};

}  // namespace sealpost::ostrel::certs
