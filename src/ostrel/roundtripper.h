#pragma once
// RoundTripper: sends one request and returns its response, whose body
// streams from the peer. Implemented by the engine's client transport
// (ostrel/transport.h). Runs on the calling coroutine's executor.

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/ctx.h"
#include "ostrel/http.h"

namespace sealpost::ostrel {

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;

  // The error's text is what the engine answers the client with (status 500)
  // when no response handler supplies a response.
  virtual boost::asio::awaitable<Result<ResponsePtr>> RoundTrip(RequestPtr request,
                                                                ProxyCtx& ctx) = 0;
};

}  // namespace sealpost::ostrel
