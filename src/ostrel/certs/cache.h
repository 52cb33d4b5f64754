#pragma once
// MintCache: the minted TLS settings of recently intercepted hosts, least
// recently used out. Minting a 2048-bit key costs tens of milliseconds of
// CPU; since minting is deterministic, a cached result is byte for byte what
// minting again would give, so repeat tunnels to a host cost no key
// generation and a burst of CONNECTs cannot pin the CPU.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Receives the outcome of a mint; called on the thread that ends it.
  using Waiter = std::function<void(const Result<Value>&)>;

  // The entry for key (marking it most recently used), or none.
  Value Get(const std::string& key);
  // Hands key's entry to waiter: at once when it is stored, else when the
  // mint of key in progress ends, so that concurrent callers asking for the
  // same missing key share one mint. True when no mint of key was in
  // progress: the caller must then mint and hand the outcome to Finish.
  bool Join(const std::string& key, Waiter waiter);
  // Ends the mint of key: stores a success (a failure is not stored, so the
  // next caller tries again) and hands the outcome to each of its waiters.
  void Finish(const std::string& key, const Result<Value>& outcome);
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
  std::unordered_map<std::string, std::vector<Waiter>> minting_;  // the waiters of each mint in progress
};

}  // namespace sealpost::ostrel::certs
