#pragma once
// The preshared private key provider ("preshared"): one private key read
// from a PEM file at start-up, under the key id given in the options: RSA
// ("RSA PRIVATE KEY", PKCS #1), EC on P-256 or P-384 ("EC PRIVATE KEY",
// SEC 1), or any of these or Ed25519 in PKCS #8 ("PRIVATE KEY"). Tokens are
// signed RS256, ES256, ES384 or EdDSA after the key.
//
// Options: key_id, private_key_path.

#include <string>

#include "config/config.h"
#include "error/error.h"
#include "jwt/privatekey/privatekey.h"
#include "key/privatekey.h"

namespace sealpost::jwt::privatekey::preshared {

// Registers "preshared" among private key providers.
void Register();

Result<PrivateKeyPtr> New(const config::RegistrableComponentConfig& component,
                          const config::SignerParams& params);

// Reads the first PEM block of the file as a validated private key.
Result<std::unique_ptr<key::PrivateKey>> LoadPrivateKey(const std::string& path, std::string key_id);

}  // namespace sealpost::jwt::privatekey::preshared
