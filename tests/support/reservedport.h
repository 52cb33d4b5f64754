#pragma once
// Loopback ports chosen for servers a test starts, kept from every other
// program's choice until the test program ends.
//
//   const int port = support::ReservedLoopbackPort();
//   Process server({SEALPOST_BINARY, ...});   // binds 127.0.0.1:port itself
//
// A port the system called free a moment ago is also free for every other
// test program running at the same time: one of them can be handed the same
// number and bind it first, and the test then talks to a stranger (another
// verifier, with other keys, gives "Invalid JWT signature"). So the port
// stays bound here, with SO_REUSEADDR and without listening: the system
// never hands it out again, nor uses it as a connection's own port, while a
// server that sets SO_REUSEADDR (sealpost, redis-server, Python's HTTP
// servers) still binds and listens on it. Connecting to it before the
// server listens is refused, as for a free port.

namespace sealpost::support {

// Throws std::runtime_error when no port can be bound.
int ReservedLoopbackPort();
// Reserves the given port the same way; false when it is taken.
bool ReserveLoopbackPort(int port);

}  // namespace sealpost::support
