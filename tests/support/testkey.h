#pragma once
// One generated RSA key shared by the tests of a binary: key generation costs
// tens of milliseconds, and tests that only need some valid key share it.

#include "key/privatekey.h"

namespace sealpost::support {

const key::PrivateKey& TestKey();

}  // namespace sealpost::support
