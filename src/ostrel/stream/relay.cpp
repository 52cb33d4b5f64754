#include "ostrel/stream/relay.h"

#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

namespace sealpost::ostrel::relay {

namespace {

// As much as a loopback or LAN socket usually hands over in one read; only
// a piece being copied holds one, so idle relays cost none.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kMaxSpares = 16;

std::vector<std::unique_ptr<char[]>>& Spares() {
  thread_local std::vector<std::unique_ptr<char[]>> spares;
  return spares;
}

}  // namespace

Buffer::Buffer() {
  auto& spares = Spares();
  if (spares.empty()) {
    data_ = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  } else {
    data_ = std::move(spares.back());
    spares.pop_back();
  }
}

Buffer::~Buffer() {
  auto& spares = Spares();
  if (spares.size() < kMaxSpares) spares.push_back(std::move(data_));
}

std::span<char> Buffer::span() { return {data_.get(), kPieceBytes}; }

bool IsEnd(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

std::optional<std::size_t> ReadNow(ByteStream::Socket& socket, std::span<char> buffer, boost::system::error_code& ec) {
  const ssize_t got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got >= 0) return static_cast<std::size_t>(got);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  ec = boost::system::error_code(errno, boost::system::system_category());
  return std::nullopt;
}

std::size_t WriteNow(ByteStream::Socket& socket, std::span<const char> data, boost::system::error_code& ec) {
  const ssize_t sent = ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  return 0;
}

}  // namespace sealpost::ostrel::relay
