#pragma once
// The preshared key server reader ("preshared"): one RSA public key read from
// a PEM file ("PUBLIC KEY", SubjectPublicKeyInfo) at start-up, served for one
// issuer and key id, both compared without regard to case.
//
// Options: issuer, key_id, public_key_path.

#include <string>

#include "config/config.h"
#include "error/error.h"
#include "jose/rsa.h"
#include "jwt/keyserver/keyserver.h"

namespace sealpost::jwt::keyserver::preshared {

// Registers "preshared" among key server readers.
void Register();

Result<ReaderPtr> New(const config::RegistrableComponentConfig& component);

// Reads the first PEM block of the file as an RSA public key.
Result<jose::PKeyPtr> LoadPublicKey(const std::string& path);

}  // namespace sealpost::jwt::keyserver::preshared
