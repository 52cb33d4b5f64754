#include <jemalloc/jemalloc.h>

#include "allocator/release.h"

#define SEALPOST_STRINGIFY_INNER(x) #x
#define SEALPOST_STRINGIFY(x) SEALPOST_STRINGIFY_INNER(x)

namespace sealpost::allocator {

// Purges the unused pages of every arena now instead of after their decay
// time; a failure leaves them to the decay, which frees them later anyway.
void ReleaseFreeMemory() {
  (void)mallctl("arena." SEALPOST_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace sealpost::allocator
