#pragma once
// The preshared private key provider ("preshared"): one RSA private key read
// from a PEM file ("RSA PRIVATE KEY", PKCS #1) at start-up, under the key id
// given in the options.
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

// Reads the first PEM block of the file as a validated PKCS #1 RSA key.
Result<std::unique_ptr<key::PrivateKey>> LoadPrivateKey(const std::string& path, std::string key_id);

}  // namespace sealpost::jwt::privatekey::preshared
