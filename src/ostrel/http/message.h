#pragma once
// The engine's HTTP messages as handlers see them: requests and responses
// with ordered, case-insensitive header maps and streamed bodies. Handlers
// (the signer, the verifier) use only this header; the wire machinery stays
// inside the engine.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/http/header.h"
#include "url/url.h"

namespace sealpost::ostrel {

// A body stream, read once and closed by whoever consumes it. Its concrete
// kinds (a body arriving from a peer, a body held in memory) live in the engine.
class Body;
using BodyPtr = std::shared_ptr<Body>;

// A body served from memory whose close does nothing.
BodyPtr NewStringBody(std::string text);

struct Request {
  std::string method = "GET";
  url::Url url;
  std::string request_uri;  // the request-target as received; cleared before forwarding
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;         // the Host value (or the authority of a CONNECT)
  std::string remote_addr;  // the peer's address, host:port
  std::int64_t content_length = 0;  // -1 when unknown
  std::vector<std::string> transfer_encoding;
  BodyPtr body;  // none for a request without a body
  // The client's Accept-Encoding, kept aside when the engine takes the field
  // out: the transport asks the upstream for these codings and passes the
  // body on as it comes, so the choice stays the client's.
  std::string accept_encoding;
};
using RequestPtr = std::shared_ptr<Request>;

struct Response {
  int status_code = 200;
  std::string status;  // "200 OK"; may be empty for responses built by handlers
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::int64_t content_length = -1;  // -1 when unknown
  std::vector<std::string> transfer_encoding;
  BodyPtr body;
  RequestPtr request;  // the request this answers
};
using ResponsePtr = std::shared_ptr<Response>;

// A canned response to request: the status, one Content-Type header and the
// body text served from memory.
ResponsePtr NewResponse(const RequestPtr& request, std::string content_type, int status,
                        std::string body);

}  // namespace sealpost::ostrel
