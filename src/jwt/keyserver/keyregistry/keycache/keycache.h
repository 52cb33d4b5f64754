#pragma once
// The byte store under the key registry reader's caching HTTP transport. Keys
// and values are opaque to it; a cache never changes an entry on its own,
// but it may drop one: when the entry's lifetime has passed, or to stay
// within a budget of its own. Safe for calls from many threads at once.
//
//   auto cache = keycache::NewCache(reader_config.cache);   // Result<CachePtr>
//   (*cache)->Set(url, response_bytes);                      // kept while room allows
//   (*cache)->Set(url, not_found_bytes, 60s);                // and at most 60 s

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "error/error.h"
#include "registry/registry.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache {

class Cache : public stop::Stoppable {
 public:
  virtual void Delete(std::string_view key) = 0;
  // The bytes stored under key, or nullopt when there are none.
  virtual std::optional<std::string> Get(std::string_view key) = 0;
  // Stores the bytes under key, replacing any earlier entry. With a
  // lifetime, the entry is gone once it has passed: Get no longer finds it.
  virtual void Set(std::string key, std::string value, std::optional<std::chrono::nanoseconds> lifetime) = 0;
  void Set(std::string key, std::string value) { Set(std::move(key), std::move(value), std::nullopt); }
};
using CachePtr = std::unique_ptr<Cache>;

using CacheRegistry = registry::Registry<Cache>;
using Constructor = CacheRegistry::Constructor;

void RegisterCache(std::string name, Constructor constructor);
Result<CachePtr> NewCache(const config::RegistrableComponentConfig& component);

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache
