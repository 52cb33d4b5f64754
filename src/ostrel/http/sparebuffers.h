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

#include <memory>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>

namespace sealpost::ostrel {

// A 64 KiB copy block (a response body's pieces, a relay's) from the
// thread's spares, given back when it goes: a fresh allocation per copy
// costs more than the copy of a short body, and only a copy in progress
// holds one.
class CopyBuffer {
 public:
  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  std::span<char> span();

 private:
  std::unique_ptr<char[]> data_;
};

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
