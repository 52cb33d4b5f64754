#include <malloc.h>

#include "allocator/release.h"

namespace sealpost::allocator {

// Releases every free page of every arena, not only the free end of each heap.
void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace sealpost::allocator
