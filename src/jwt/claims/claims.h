#pragma once
// Claims verifiers: the verifier proxy's last, configurable checks on a
// token's claims, made by name through their registry.
//
//   auto verifier = claims::New(entry);           // Result<VerifierPtr>
//   if (auto ok = (*verifier)->Handle(request, claims); !ok) refuse(ok.error());

#include <memory>
#include <string>

#include "config/config.h"
#include "error/error.h"
#include "jose/jwt.h"
#include "ostrel/http/message.h"
#include "registry/registry.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::claims {

// Safe for calls from many threads at once.
class Verifier : public stop::Stoppable {
 public:
  // No error when the request may pass.
  virtual Status Handle(const ostrel::Request& request, const jose::Claims& claims) = 0;
};
using VerifierPtr = std::unique_ptr<Verifier>;

using VerifierRegistry = registry::Registry<Verifier>;
using Constructor = VerifierRegistry::Constructor;

void Register(std::string name, Constructor constructor);
Result<VerifierPtr> New(const config::RegistrableComponentConfig& component);

}  // namespace sealpost::jwt::claims
