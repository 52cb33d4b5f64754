#include "ostrel/transport/roundtripper.h"

namespace sealpost::ostrel::transport {

const Error& ErrUpstreamTimeout() {
  static const Error error("upstream timeout");
  return error;
}

}  // namespace sealpost::ostrel::transport
