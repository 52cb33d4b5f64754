#pragma once
// Where a message ends: whether an answer may carry a body at all, and
// whether a read error is the peer's plain end of the stream.

#include <boost/system/error_code.hpp>

namespace sealpost::ostrel {

// Answers to HEAD, and with a 1xx, 204 or 304 status, never carry a body,
// whatever their length fields say.
constexpr bool MayHaveBody(int status, bool head_request) {
  return !head_request && status >= 200 && status != 204 && status != 304;
}

// The peer ended the stream: a clean end of file, Beast's end of stream
// before any byte of a message, or a TLS peer that closed without
// close_notify (which most servers do).
bool IsEndOfStream(const boost::system::error_code& ec);

}  // namespace sealpost::ostrel
