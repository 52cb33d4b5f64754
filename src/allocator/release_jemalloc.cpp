#include <jemalloc/jemalloc.h>

#include "allocator/release.h"

#define SEALPOST_STRINGIFY_INNER(x) #x
#define SEALPOST_STRINGIFY(x) SEALPOST_STRINGIFY_INNER(x)

// jemalloc reads its defaults from this variable of the program (MALLOC_CONF
// in the environment still wins). Each thread's cache keeps at most 32 small
// blocks per size class instead of 200: a purge cannot reach what the
// engine threads' caches hold, and after a burst on 4 cores that was half of
// what stayed (bench/allocator, 5,000 connections, 4 cores: RSS after /
// before 1.19 against 1.35 with 200; CPU per plain proxied request the same
// within the noise, 1-core paired rounds 0.99, range 0.86-1.06).
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf = "tcache_nslots_small_max:32";
}

namespace sealpost::allocator {

// Purges the unused pages of every arena now instead of after their decay
// time; a failure leaves them to the decay, which frees them later anyway.
void ReleaseFreeMemory() {
  (void)mallctl("arena." SEALPOST_STRINGIFY(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
}

}  // namespace sealpost::allocator
