#pragma once
// The in-memory key cache ("memory"): a table from text to bytes that holds
// at most max_bytes (default 16 MiB; keys, values and a fixed overhead per
// entry count), dropping the entries used least recently past it, and
// dropping an entry stored with a lifetime once that has passed. The key
// registry reader uses it when no cache is configured.
//
//   key_server: {type: keyregistry, options: {registry: "...", cache: {type: memory, options: {max_bytes: 8388608}}}}

#include <chrono>
#include <cstdint>
#include <functional>

#include "config/config.h"
#include "error/error.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache::memory {

inline constexpr std::int64_t kDefaultMaxBytes = 16 << 20;

struct Options {
  std::int64_t max_bytes = kDefaultMaxBytes;
  // What lifetimes are measured with; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Registers "memory" among key caches.
void Register();

// Fails only on options of the wrong form, or a max_bytes below 1.
Result<CachePtr> New(const config::RegistrableComponentConfig& component);
CachePtr NewWithOptions(Options options);

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache::memory
