#pragma once
// RoundTripper: sends one request and returns its response, whose body
// streams from the peer. Implemented by the engine's client transport
// (ostrel/transport.h). Runs on the calling coroutine's executor.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/ctx.h"
#include "ostrel/http/message.h"

namespace sealpost::ostrel {

// What a round trip (or a response body) fails with when the upstream took
// longer than its limit; recognised by identity (Error::Is).
const Error& ErrUpstreamTimeout();

// The text the client is answered with then, status 504.
inline constexpr std::string_view kUpstreamTimeoutText = "sealpost: upstream timeout";

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;

  // The error's text is what the engine answers the client with (status 500)
  // when no response handler supplies a response.
  virtual boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request,
                                                                ProxyCtx& ctx) = 0;
};

}  // namespace sealpost::ostrel
