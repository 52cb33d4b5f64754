#include "sealpost/runproxies.h"

namespace sealpost {

// No proxy can be started yet: an empty group and a channel that never
// carries anything, so the process runs until it is told to stop.
Running RunProxies(const config::Config&) {
  return {std::make_shared<stop::Group>(), std::make_shared<AbortChannel>()};
}

}  // namespace sealpost
