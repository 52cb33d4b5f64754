#pragma once
// SpareBuffers: the read buffers of one thread's connections that are not
// reading right now. A listener connection takes one once its client has
// sent something, a pooled upstream connection when it is taken for an
// exchange, and each gives it back when it goes idle: an idle kept-alive
// connection holds no read room of its own (it kept a 64 KiB buffer, and
// the pages its reads had touched, for as long as it stayed open).
//
//   buffer = SpareBuffers::Take();         // when there is something to read
//   ... read, answer ...
//   SpareBuffers::Give(std::move(buffer)); // idle again

#include <boost/beast/core/flat_buffer.hpp>

namespace sealpost::ostrel {

class SpareBuffers {
 public:
  // An empty buffer: one of this thread's spares, or a new one without room.
  static boost::beast::flat_buffer Take();
  // Keeps buffer (emptied) for the thread's next reader, leaving it without
  // room; freed instead when the thread has enough spares or the buffer grew
  // past what reads ask for.
  static void Give(boost::beast::flat_buffer&& buffer);
};

}  // namespace sealpost::ostrel
