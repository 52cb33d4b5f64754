#pragma once
// The engine's HTTP/2 client: requests to an upstream that speaks HTTP/2
// share connections, many streams on one, within the upstream's
// SETTINGS_MAX_CONCURRENT_STREAMS; a connection is opened only when none of
// the calling thread's has room. Prior knowledge over http:// and Unix
// sockets, ALPN "h2" over https://. Bodies stream both ways at once
// (gRPC's bidirectional calls), trailers pass both ways, and each
// direction's window opens only as the other side takes the bytes.
//
//   auto h2 = transport::NewHttp2Transport(transport::DefaultOptions());
//   auto response = co_await h2->RoundTrip(request);   // as Transport's
//
// Connections are used only from the thread (execution context) that
// opened them, like the HTTP/1 pool's, so a session needs no lock.

#include <memory>

#include "error/error.h"
#include "ostrel/transport/roundtripper.h"
#include "ostrel/transport/transport.h"

namespace sealpost::ostrel::transport {

// A round tripper with its own pool of HTTP/2 connections, dialled with the
// options' dial override or Unix socket, their limits (dial, TLS handshake,
// response head and body pauses, idle connections) and TLS settings.
Result<std::shared_ptr<RoundTripper>> NewHttp2Transport(Options options);

}  // namespace sealpost::ostrel::transport
