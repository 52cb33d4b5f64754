#pragma once
// The body stream behind ostrel::BodyPtr. Bodies are never held whole: the
// engine reads them in pieces from one peer and writes them to the other.
// Only the engine and its transports include this header (it brings Asio).
//
//   std::array<char, 65536> buffer;
//   for (;;) {
//     auto n = co_await body->Read(buffer);
//     if (!n) { /* peer failed */ }
//     if (*n == 0) break;  // end of body
//     ...
//   }
//   body->Close();

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "error/error.h"
#include "ostrel/http/message.h"

namespace sealpost::ostrel {

class Body {
 public:
  virtual ~Body() = default;

  // Reads up to buffer.size() bytes; 0 means the end of the body.
  virtual boost::asio::awaitable<Result<std::size_t>> Read(std::span<char> buffer) = 0;

  // The next Read completes without waiting for the peer (bytes, or the
  // end, are already here). Whoever copies the body holds back what it has
  // only while this is true: a piece followed by a pause goes out at once.
  virtual bool Buffered() const { return false; }

  // A read failed because the sender broke the body's framing (a bad chunk
  // size, say): the sender is at fault, not whoever the body went to.
  virtual bool Malformed() const { return false; }

  // A read failed because the sender paused longer than its limit allows.
  virtual bool TimedOut() const { return false; }

  // Trailer fields that came after the body, once Read has returned its
  // end; none for a body that cannot carry them (HTTP/1 drops them).
  virtual const Header* Trailers() const { return nullptr; }

  // Releases what the body holds (for a body arriving on a kept-alive
  // connection, hands the connection back once the body was read whole).
  virtual Status Close() = 0;
};

}  // namespace sealpost::ostrel
