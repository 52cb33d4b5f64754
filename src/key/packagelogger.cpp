#include "key/packagelogger.h"

#include "capture/logger.h"

namespace sealpost::key {

void RegisterPackageLogger() { capture::NewPackageLogger("sealpost", "key"); }

}  // namespace sealpost::key
