#pragma once
// The listener's HTTP/2 entries (internal to the listener): the choice of
// HTTP/2 for an accepted connection and its service with the connection's
// limits and graceful stop.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ostrel/listener/listenerstate.h"

namespace sealpost::ostrel::listener {

// A connection served as HTTP/2 once TLS chose "h2", or once its first
// bytes were the preface.
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn, Socket& stream);
boost::asio::awaitable<void> ServeHttp2(std::shared_ptr<State> state, std::shared_ptr<AcceptedSocket> conn,
                                        TlsStream& stream);
// Whether TLS chose HTTP/2 by ALPN.
bool ChoseHttp2(TlsStream& stream);
// What a clear connection's first bytes are, told from what the client has
// sent without taking it (the chosen loop reads it all): the HTTP/2
// preface, anything else (HTTP/1, or the end), or nothing within the
// connection's time limit.
enum class FirstBytes { kHttp2, kHttp1, kTimedOut };
boost::asio::awaitable<FirstBytes> OpensWithPreface(AcceptedSocket& conn);

}  // namespace sealpost::ostrel::listener
