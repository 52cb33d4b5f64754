#pragma once
// A plain-HTTP RoundTripper for tests: one new TCP connection per request,
// the request written with its own framing, the response body streamed from
// the connection and the connection closed with the body. No pooling, no TLS.

#include "ostrel/transport/roundtripper.h"

namespace sealpost::support {

class DialTransport final : public ostrel::transport::RoundTripper {
 public:
  boost::asio::awaitable<Result<ostrel::ResponsePtr>> RoundTrip(ostrel::RequestPtr request) override;
};

}  // namespace sealpost::support
