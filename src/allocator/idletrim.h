#pragma once
// Gives the memory of freed allocations back to the system once the process
// has gone quiet after a burst of work.
//
// glibc keeps what a thread frees in that thread's arena for reuse and
// returns only the free end of a heap; after thousands of connections close,
// most of the freed room lies between allocations still alive, so the
// resident set stays at its peak for good. malloc_trim(0) releases every
// free page of every arena, at the price of a walk over the free chunks and
// page faults when the room is used again: that price is paid only when the
// process has just gone idle, never while it is busy. bench/memory (1 core,
// 5,000 connections that each carried one request): 54 MB resident after
// they closed without it, 33 MB with it, 13 MB before they came. Linked
// with jemalloc (the default, see release.h) the trim purges its arenas
// instead: 15 MB after they closed, 14 MB before.
//
//   allocator::StartIdleTrim();   // once, from main; the thread lives with the process

namespace sealpost::allocator {

// Starts one background thread at nice 10 that reads the process's CPU time
// twice a second and trims once a half second has passed with less than a
// twentieth of a core used, after a busier one since the last trim. Later
// calls do nothing.
void StartIdleTrim();

}  // namespace sealpost::allocator
