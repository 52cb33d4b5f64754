#include "jwt/keyserver/keyregistry/keycache/keycache.h"

namespace sealpost::jwt::keyserver::keyregistry::keycache {
namespace {

CacheRegistry& Caches() {
  static CacheRegistry caches({"Cache type", "Cache type", "Cache type"});
  return caches;
}

}  // namespace

void RegisterCache(std::string name, Constructor constructor) {
  Caches().Register(std::move(name), std::move(constructor));
}

Result<CachePtr> NewCache(const config::RegistrableComponentConfig& component) { return Caches().New(component); }

}  // namespace sealpost::jwt::keyserver::keyregistry::keycache
