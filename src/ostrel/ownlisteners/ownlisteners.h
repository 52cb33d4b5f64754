#pragma once
// The TCP addresses this process listens on in plain HTTP, so that a tunnel
// asked for toward one of them is refused instead of dialled: the process
// would only talk to itself, holding a connection on each side until a limit
// ran out. Listener::Listen adds each plain listener's bound address and
// its end removes it; a TLS listener is not recorded, since a tunnel reaches
// it as it reaches any TLS origin (the signer in front of this process's own
// TLS verifier).
//
//   if (OwnListenerPort(port) && IsOwnListener(address, port)) ... refuse

#include <cstdint>

#include <boost/asio/ip/address.hpp>

namespace sealpost::ostrel {

// Records a listener bound to address:port (the unspecified address for all
// of the host's addresses); each call is undone by one ForgetListener.
void RecordListener(const boost::asio::ip::address& address, std::uint16_t port);
void ForgetListener(const boost::asio::ip::address& address, std::uint16_t port);

// A listener of this process is bound to that port: the cheap test made
// before any name is resolved.
bool OwnListenerPort(std::uint16_t port);

// A connection to address:port would reach a listener of this process: one
// bound to that very address, or one bound to all addresses when address is
// one of this host's own (loopback, unspecified, or an interface's).
bool IsOwnListener(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace sealpost::ostrel
