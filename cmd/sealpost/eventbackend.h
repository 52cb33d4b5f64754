#pragma once
// The event backend this build runs its sockets on. Asio fixes it at compile
// time for the whole binary: a build with SEALPOST_IO_URING has no epoll to
// fall back to, so a kernel that refuses io_uring (a seccomp filter, the
// io_uring_disabled sysctl, a locked-memory limit) must stop it at start
// with the reason, not abort it on the first socket.

#include "error/error.h"

namespace sealpost::cmd {

// Fails, saying why and what to do, when this build's backend cannot run here.
Status CheckEventBackend();

}  // namespace sealpost::cmd
