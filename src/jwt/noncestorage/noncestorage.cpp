#include "jwt/noncestorage/noncestorage.h"

namespace sealpost::jwt::noncestorage {
namespace {

NonceStorageRegistry& Storages() {
  static NonceStorageRegistry storages({"NonceStorage", "NonceStorage", "NonceStorage"});
  return storages;
}

}  // namespace

void Register(std::string name, Constructor constructor) {
  Storages().Register(std::move(name), std::move(constructor));
}

Result<NonceStoragePtr> New(const config::RegistrableComponentConfig& component) {
  return Storages().New(component);
}

}  // namespace sealpost::jwt::noncestorage
