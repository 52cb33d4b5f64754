#include "ostrel/stream/bytestream.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace sealpost::ostrel {

namespace asio = boost::asio;

ByteStream::ByteStream(Socket socket, std::string buffered, std::string remote_addr)
    : socket_(std::make_unique<Socket>(std::move(socket))),
      buffered_(std::move(buffered)),
      remote_addr_(std::move(remote_addr)) {}

ByteStream::ByteStream(std::unique_ptr<TlsStream> tls, std::string buffered, std::string remote_addr)
    : tls_(std::move(tls)), buffered_(std::move(buffered)), remote_addr_(std::move(remote_addr)) {}

std::unique_ptr<ByteStream> ByteStream::FromTcp(asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string address;
  if (!ec) {
    address = remote.address().is_v6() ? "[" + remote.address().to_string() + "]" : remote.address().to_string();
    address += ":" + std::to_string(remote.port());
  }
  const auto protocol = socket.local_endpoint(ec).protocol();
  auto executor = socket.get_executor();
  Socket generic(executor, asio::generic::stream_protocol(protocol.family(), protocol.protocol()),
                 socket.release());
  return std::make_unique<ByteStream>(std::move(generic), std::string(), std::move(address));
}

ByteStream::~ByteStream() = default;
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;

ByteStream::executor_type ByteStream::get_executor() const {
  return tls_ ? tls_->get_executor() : socket_->get_executor();
}

ByteStream::Taken ByteStream::TakeStream() && {
  std::string unread = TakeBuffered();
  return Taken{std::move(socket_), std::move(tls_), std::move(unread)};
}

void ByteStream::Unread(std::string_view bytes) {
  buffered_ = std::string(bytes).append(buffered_, buffered_pos_);
  buffered_pos_ = 0;
}

std::string ByteStream::TakeBuffered() {
  std::string taken = buffered_.substr(buffered_pos_);
  buffered_.clear();
  buffered_pos_ = 0;
  return taken;
}

ByteStream::Socket& ByteStream::socket() { return tls_ ? tls_->next_layer() : *socket_; }

void ByteStream::initiateRead(asio::mutable_buffer buffer, ReadHandler handler) {
  if (buffered_pos_ < buffered_.size()) {
    const std::size_t n = std::min(buffer.size(), buffered_.size() - buffered_pos_);
    std::memcpy(buffer.data(), buffered_.data() + buffered_pos_, n);
    buffered_pos_ += n;
    if (buffered_pos_ == buffered_.size()) {
      buffered_.clear();
      buffered_pos_ = 0;
    }
    // Completing inline would break the handler's expectations.
    asio::post(get_executor(), [handler = std::move(handler), n]() mutable {
      std::move(handler)(boost::system::error_code(), n);
    });
    return;
  }
  if (tls_) {
    tls_->async_read_some(buffer, std::move(handler));
  } else {
    socket_->async_read_some(buffer, std::move(handler));
  }
}

void ByteStream::initiateWrite(asio::const_buffer buffer, WriteHandler handler) {
  if (tls_) {
    tls_->async_write_some(buffer, std::move(handler));
  } else {
    socket_->async_write_some(buffer, std::move(handler));
  }
}

asio::awaitable<Result<std::size_t>> ByteStream::ReadSome(std::span<char> buffer) {
  auto [ec, n] = co_await async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return 0;
  if (ec) co_return Failf("read {}: {}", remote_addr_, ec.message());
  co_return n;
}

asio::awaitable<Status> ByteStream::Write(std::string_view data) {
  auto [ec, n] = co_await asio::async_write(*this, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Failf("write {}: {}", remote_addr_, ec.message());
  co_return Status();
}

asio::awaitable<Status> ByteStream::CloseWrite() {
  if (tls_) {
    auto [ec] = co_await tls_->async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) {
      co_return Failf("close {}: {}", remote_addr_, ec.message());
    }
  }
  boost::system::error_code ec;
  socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (ec) co_return Failf("close {}: {}", remote_addr_, ec.message());
  co_return Status();
}

Status ByteStream::Close() {
  boost::system::error_code ec;
  socket().close(ec);
  if (ec) return Failf("close {}: {}", remote_addr_, ec.message());
  return {};
}

}  // namespace sealpost::ostrel
