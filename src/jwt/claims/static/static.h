#pragma once
// The static claims verifier ("static"): every key of its options is a claim
// that tokens must carry, with a value deeply equal to the option's value
// (YAML scalars resolved as YAML 1.1 does; every token number is a double).

#include "config/config.h"
#include "error/error.h"
#include "jwt/claims/claims.h"

namespace sealpost::jwt::claims::static_ {

// Registers "static" among claims verifiers.
void Register();

// Never fails.
Result<VerifierPtr> New(const config::RegistrableComponentConfig& component);

}  // namespace sealpost::jwt::claims::static_
