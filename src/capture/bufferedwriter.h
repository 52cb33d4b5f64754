#pragma once
// A write buffer of fixed size in front of a sink: bytes collect until the
// buffer is full or Flush is called, so a short entry leaves in one write.
// A write longer than the room left fills the buffer, sends it, and hands
// what is still longer than the buffer to the sink directly.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace sealpost::capture {

class BufferedWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  BufferedWriter(std::size_t size, Sink sink);

  void Write(std::string_view bytes);
  void Flush();

 private:
  const std::size_t size_;
  Sink sink_;
  std::string buffer_;
};

}  // namespace sealpost::capture
