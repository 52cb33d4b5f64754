#include "builtin/builtin.h"

#include "jwt/claims/static/static.h"
#include "jwt/keyserver/preshared/preshared.h"
#include "jwt/noncestorage/local/local.h"
#include "jwt/noncestorage/redis/redis.h"
#include "jwt/privatekey/preshared/preshared.h"

namespace sealpost::builtin {

// One line per implementation unit, each registering its own type names.
void RegisterBuiltinComponents() {
  jwt::claims::static_::Register();
  jwt::keyserver::preshared::Register();
  jwt::noncestorage::local::Register();
  jwt::noncestorage::redis::Register();
  jwt::privatekey::preshared::Register();
}

}  // namespace sealpost::builtin
