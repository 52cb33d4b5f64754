#pragma once
// The answers the tunnels write themselves onto a client connection: a
// response as it came (the plain-HTTP interception and a rejected CONNECT),
// and the bare 502 of a tunnel that could not be opened.

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/http/body.h"
#include "ostrel/http/message.h"
#include "ostrel/pipeline/ctx.h"
#include "ostrel/stream/bytestream.h"

namespace sealpost::ostrel {

// Whether the response has a body of a length not known ahead, which a
// client reads as chunks, or to an HTTP/1.0 client up to the close.
bool LengthUnknown(const Response& response, bool head_request);

// Writes the response in HTTP/1.x wire form (status line, headers, body framed
// by its length or chunked) and closes its body. until_close: a body of
// unknown length goes unframed instead, for a client that cannot read chunks
// (HTTP/1.0); its end is the connection's close, which is the caller's.
boost::asio::awaitable<Status> WriteRawResponse(ByteStream& conn, Response& response, bool head_request,
                                                bool until_close = false);

// Writes "HTTP/1.1 502 Bad Gateway\r\n\r\n" and closes the client. Why
// the tunnel failed is the caller's to log: the client learns nothing of it.
boost::asio::awaitable<void> WriteBadGateway(ByteStream& client, const ProxyCtx& ctx);

}  // namespace sealpost::ostrel
