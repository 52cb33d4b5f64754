#include "support/testkey.h"

#include <memory>
#include <stdexcept>

namespace sealpost::support {

const key::PrivateKey& TestKey() {
  static const std::unique_ptr<key::PrivateKey> key = [] {
    auto generated = key::GeneratePrivateKey();
    if (!generated) throw std::runtime_error(generated.error().message());
    return std::move(*generated);
  }();
  return *key;
}

}  // namespace sealpost::support
