#include "ostrel/http/sparebuffers.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace sealpost::ostrel {

namespace {

// Reads ask for 64 KiB, which grows a buffer holding a few bytes to twice
// that; one that grew further (a big head) is not kept.
constexpr std::size_t kUsualCapacity = 128 * 1024;
// As many as a thread's client and upstream connections read at once under
// a load of 64 clients, so that a busy thread reuses its buffers rather than
// freeing and making them anew (a freed one at the heap's top is given back
// to the system, and its pages fault in again); a spare costs only the pages
// its reads touched.
constexpr std::size_t kMaxSpares = 128;

std::vector<boost::beast::flat_buffer>& Spares() {
  thread_local std::vector<boost::beast::flat_buffer> spares;
  return spares;
}

// Large enough for a fast stream or a loopback socket's read, small enough
// for thousands of exchanges; as many spares as a thread's busy copies use.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
constexpr std::size_t kMaxCopySpares = 16;

std::vector<std::unique_ptr<char[]>>& CopySpares() {
  thread_local std::vector<std::unique_ptr<char[]>> spares;
  return spares;
}

}  // namespace

CopyBuffer::CopyBuffer() {
  auto& spares = CopySpares();
  if (spares.empty()) {
    data_ = std::make_unique_for_overwrite<char[]>(kCopyBufferBytes);
  } else {
    data_ = std::move(spares.back());
    spares.pop_back();
  }
}

CopyBuffer::~CopyBuffer() {
  auto& spares = CopySpares();
  if (spares.size() < kMaxCopySpares) spares.push_back(std::move(data_));
}

std::span<char> CopyBuffer::span() { return {data_.get(), kCopyBufferBytes}; }

boost::beast::flat_buffer SpareBuffers::Take() {
  auto& spares = Spares();
  if (spares.empty()) return {};
  boost::beast::flat_buffer buffer = std::move(spares.back());
  spares.pop_back();
  return buffer;
}

void SpareBuffers::Give(boost::beast::flat_buffer&& buffer) {
  auto& spares = Spares();
  buffer.clear();
  if (buffer.capacity() == 0 || buffer.capacity() > kUsualCapacity || spares.size() >= kMaxSpares) {
    buffer.shrink_to_fit();  // empty, so this frees its room
    return;
  }
  spares.push_back(std::move(buffer));
}

}  // namespace sealpost::ostrel
