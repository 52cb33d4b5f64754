#pragma once
// Private key providers: where the signer's current key comes from, chosen by
// name through their registry.
//
//   auto provider = privatekey::New(cfg.private_key, cfg.params);  // Result<PrivateKeyPtr>
//   auto key = (*provider)->GetPrivateKey();    // per request; Result<key::PrivateKeyPtr>

#include <memory>
#include <string>

#include "config/config.h"
#include "error/error.h"
#include "key/privatekey.h"
#include "registry/registry.h"
#include "stop/stoppable.h"

namespace sealpost::jwt::privatekey {

// The provider interface (not the key record key::PrivateKey). Safe for
// calls from many threads at once.
class PrivateKey : public stop::Stoppable {
 public:
  // The key to sign with now, or an error when there is no usable key.
  virtual Result<key::PrivateKeyPtr> GetPrivateKey() = 0;
};
using PrivateKeyPtr = std::unique_ptr<PrivateKey>;

using PrivateKeyRegistry = registry::Registry<PrivateKey, const config::SignerParams&>;
using Constructor = PrivateKeyRegistry::Constructor;

void Register(std::string name, Constructor constructor);
Result<PrivateKeyPtr> New(const config::RegistrableComponentConfig& component,
                          const config::SignerParams& params);

}  // namespace sealpost::jwt::privatekey
