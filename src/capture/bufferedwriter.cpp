#include "capture/bufferedwriter.h"

#include <algorithm>

namespace sealpost::capture {

BufferedWriter::BufferedWriter(std::size_t size, Sink sink) : size_(size), sink_(std::move(sink)) {
  buffer_.reserve(size_);
}

void BufferedWriter::Write(std::string_view bytes) {
  while (bytes.size() > size_ - buffer_.size()) {
    if (buffer_.empty()) {
      // Copying through the buffer would only cut it into more writes.
      sink_(bytes);
      return;
    }
    const std::size_t room = size_ - buffer_.size();
    buffer_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    Flush();
  }
  buffer_.append(bytes);
}

void BufferedWriter::Flush() {
  if (buffer_.empty()) return;
  sink_(buffer_);
  buffer_.clear();
}

}  // namespace sealpost::capture
