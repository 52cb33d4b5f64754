#include "ostrel/transport/roundtripper.h"

namespace sealpost::ostrel::transport {

const Error& ErrUpstreamTimeout() {
  static const Error error("upstream timeout");
  return error;
}

const Error& ErrDialTimeout() {
  static const Error error("dial tcp: i/o timeout");
  return error;
}

const Error& ErrTLSHandshakeTimeout() {
  static const Error error("net/http: TLS handshake timeout");
  return error;
}

}  // namespace sealpost::ostrel::transport
