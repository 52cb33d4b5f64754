#pragma once
// The in-memory key cache ("memory"): a table from text to bytes under a
// read-write lock, with no size limit and no lifetimes; entries stay until
// the caching transport replaces or deletes them. The key registry reader
// uses it when no cache is configured. Options are ignored.

#include "config/config.h"
#include "error/error.h"
#include "jwt/keyserver/keyregistry/keycache/keycache.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache::memory {

// Registers "memory" among key caches.
void Register();

// Never fails.
Result<CachePtr> New(const config::RegistrableComponentConfig& component);

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache::memory
