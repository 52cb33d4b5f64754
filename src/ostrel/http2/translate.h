#pragma once
// Between HTTP/2 heads and the engine's messages, both ways on both sides,
// so that every stream runs through the same pipeline as an HTTP/1 request:
//   server side: RequestFromHead (a stream's request as the listener's
//   parser would have made it) and HeadFromResponse (the answer's fields);
//   client side: HeadFromRequest (what goes to an HTTP/2 upstream) and
//   ResponseFromHead (its answer as the HTTP/1 transport would give it).
// Connection-specific fields never cross: HTTP/2 forbids them, and each hop
// decides its own connection (RemoveHopByHopFields).
//
//   auto request = RequestFromHead(std::move(head), remote_addr);
//   if (!request) reset the stream; else attach the body and serve it

#include <string>

#include "error/error.h"
#include "ostrel/http/hopbyhop.h"
#include "ostrel/http/message.h"
#include "ostrel/http2/head.h"

namespace sealpost::ostrel::http2 {

// A stream's request in the engine's form: method, the target from :path
// (or :authority for a CONNECT), Host from :authority, version 2.0, cookie
// fields joined into one as HTTP/1 has them. The body is the caller's to
// attach; content_length is the field's value, 0 when the head ended the
// stream, else -1 (streamed, framed chunked on an HTTP/1 hop).
Result<RequestPtr> RequestFromHead(Head head, std::string remote_addr);

// The response head for an answer: :status and the fields less the
// connection-specific ones, Content-Length from the response's own length.
// end_stream when no body may follow (MayHaveBody).
Head HeadFromResponse(const Response& response, bool head_request);

// The request head for an HTTP/2 upstream: :scheme and :path from the URL
// (origin form), :authority from the Host, the fields less the
// connection-specific ones ("te: trailers" is kept).
Result<Head> HeadFromRequest(const Request& request);

// An HTTP/2 upstream's answer in the engine's form, version 2.0, with the
// standard reason phrase. The body is the caller's to attach.
ResponsePtr ResponseFromHead(Head head, RequestPtr request);

// Takes out what belongs to one connection and has no place in HTTP/2: the
// hop-by-hop fields, Host (:authority carries it), Transfer-Encoding (DATA
// frames frame the body), Upgrade and Proxy-Connection.
void RemoveConnectionFields(Header& header, HopMessage message);

}  // namespace sealpost::ostrel::http2
