#include "jwt/claims/claims.h"

namespace sealpost::jwt::claims {
namespace {

VerifierRegistry& VerifierTypes() {
  static VerifierRegistry verifier_types(
      {"Verifier Constructor", "Verifier Constructor type", "Verifier Constructor type"});
  return verifier_types;
}

}  // namespace

void Register(std::string name, Constructor constructor) {
  VerifierTypes().Register(std::move(name), std::move(constructor));
}

Result<VerifierPtr> New(const config::RegistrableComponentConfig& component) {
  return VerifierTypes().New(component);
}

}  // namespace sealpost::jwt::claims
