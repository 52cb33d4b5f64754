#pragma once
// Hands the free memory the allocator holds back to the system; what it
// calls depends on the allocator the build links (SEALPOST_ALLOCATOR).
// jemalloc, the default, keeps small blocks such as the reactor's per-socket
// states in slabs apart from the connection buffers, so a burst's pages come
// free whole: bench/allocator, RSS after 5,000 idle connections closed /
// before 1.08 / 1.14 / 1.19 at 1 / 2 / 4 cores against glibc's 2.04 / 1.95
// / 1.94.
//
//   allocator::ReleaseFreeMemory();   // only when the process is idle: it costs a walk

namespace sealpost::allocator {

void ReleaseFreeMemory();

}  // namespace sealpost::allocator
