#include "ostrel/http/sparebuffers.h"

#include <cstddef>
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

}  // namespace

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
