#include "jwt/privatekey/privatekey.h"

namespace sealpost::jwt::privatekey {
namespace {

PrivateKeyRegistry& PrivateKeys() {
  static PrivateKeyRegistry privatekeys({"Constructor", "Constructor", "Constructor"});
  return privatekeys;
}

}  // namespace

void Register(std::string name, Constructor constructor) {
  PrivateKeys().Register(std::move(name), std::move(constructor));
}

Result<PrivateKeyPtr> New(const config::RegistrableComponentConfig& component,
                          const config::SignerParams& params) {
  return PrivateKeys().New(component, params);
}

}  // namespace sealpost::jwt::privatekey
