#include "builtin/builtin.h"

namespace sealpost::builtin {

// One line per implementation unit, each registering its own type names.
void RegisterBuiltinComponents() {}

}  // namespace sealpost::builtin
