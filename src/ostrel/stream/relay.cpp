#include "ostrel/stream/relay.h"

#include <boost/asio/error.hpp>

namespace sealpost::ostrel::relay {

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
