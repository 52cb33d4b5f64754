#pragma once
// The preshared key server reader ("preshared"): public keys read from PEM
// files ("PUBLIC KEY", SubjectPublicKeyInfo: RSA, EC on P-256 or P-384, or
// Ed25519) at start-up, each served for one issuer and key id, both
// compared without regard to case.
//
// Options: issuer, key_id, public_key_path for one key; or keys, a list of
// {issuer, key_id, public_key_path}, so that one verifier trusts several
// callers and a key can be rolled with the old and new listed together:
//   options: {keys: [{issuer: svc-a, key_id: a-2027, public_key_path: /etc/sealpost/a-2027.pub},
//                    {issuer: svc-a, key_id: a-2028, public_key_path: /etc/sealpost/a-2028.pub}]}
// Both forms may be given; the single form counts when keys is absent or
// public_key_path is set. An issuer and key id listed twice is refused.

#include <string>

#include "config/config.h"
#include "error/error.h"
#include "jose/rsa.h"
#include "jwt/keyserver/keyserver.h"

namespace sealpost::jwt::keyserver::preshared {

// Registers "preshared" among key server readers.
void Register();

Result<ReaderPtr> New(const config::RegistrableComponentConfig& component);

// Reads the first PEM block of the file as a public key of a supported kind.
Result<jose::PKeyPtr> LoadPublicKey(const std::string& path);

}  // namespace sealpost::jwt::keyserver::preshared
