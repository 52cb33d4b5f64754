#pragma once
// The one renderer of request heads, for every place that sends a request:
// the client transport (origin form, or absolute form to a proxy), the
// CONNECT request that asks an upstream proxy for a tunnel, and the
// plain-HTTP interception that relays a client's request as it came.
//
//   RequestHead head;
//   if (auto made = RenderRequestHead(request, {.target = RequestTarget::kAbsolute}, head); !made) ...
//   write head.text, then the body framed as head.chunked / head.length say

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "ostrel/http/message.h"

namespace sealpost::ostrel {

// The form of the request-target.
enum class RequestTarget {
  kOrigin,      // path and query: "/a?b" (an opaque URL as it is)
  kAbsolute,    // the whole URL, for a proxy: "http://host/a?b"
  kAuthority,   // host:port alone, for CONNECT: the request's Host
  kAsReceived,  // the target the client sent, else the URL's path and query
};

struct RequestHeadOptions {
  RequestTarget target = RequestTarget::kOrigin;
  // Strict heads (the transport's) are HTTP/1.1, framed from the request's
  // content_length and transfer_encoding alone (the header's Host,
  // Content-Length and Transfer-Encoding are not sent), values trimmed; a
  // field that is no token or a value with CR, LF or NUL fails the render.
  // A relayed head keeps the request's version and its fields as they are,
  // framing fields included: a field name that is no token is dropped and
  // line ends in values become spaces.
  bool relayed = false;
  // "Connection: close" in place of the request's own Connection fields.
  bool close = false;
  // A Proxy-Authorization value sent unless the request holds one.
  std::string_view proxy_authorization = {};
};

// A rendered head and how the body after it is framed.
struct RequestHead {
  std::string text;  // request line and fields, through the empty line
  bool has_body = false;
  bool chunked = false;
  std::int64_t length = 0;       // of a sized body
  bool expect_continue = false;  // asks for "100 Continue" before its body
  bool head_method = false;      // a HEAD request: the response has no body
};

Status RenderRequestHead(const Request& request, const RequestHeadOptions& options, RequestHead& out);

// The CONNECT request asking a proxy for a tunnel to address ("host:port"):
// Host is the address too, and fields holds the few others sent.
Request ConnectRequest(std::string address, Header fields = {});

}  // namespace sealpost::ostrel
