#pragma once
// ByteStream: a byte stream taken over from the HTTP server (the client side of a
// CONNECT) or dialled toward a tunnel's target. It is a plain socket (TCP or
// Unix) or a TLS stream over one, and hands out first the bytes that the
// server had already read past the request head.
//
// A ByteStream is an Asio AsyncReadStream and AsyncWriteStream, so it can be wrapped
// (tls::Stream<ostrel::ByteStream>, Beast parsers) as well as used
// through its coroutine helpers:
//
//   auto n = co_await conn->ReadSome(buffer);   // 0 at the end of the stream
//   auto ok = co_await conn->Write(bytes);      // writes everything
//   conn->Close();
//
// A ByteStream is used by one task at a time for reading and one for writing (the
// two directions of a relay); Close may be called by either.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "error/error.h"
#include "ostrel/tls/stream.h"

namespace sealpost::ostrel {

class ByteStream {
 public:
  // TCP and Unix-domain sockets alike.
  using Socket = boost::asio::generic::stream_protocol::socket;
  using TlsStream = tls::Stream<Socket>;
  using executor_type = boost::asio::any_io_executor;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using WriteHandler = ReadHandler;

  // buffered: bytes already read from the peer that come before anything
  // still in the socket. remote_addr: the peer as host:port (or the socket path).
  ByteStream(Socket socket, std::string buffered, std::string remote_addr);
  ByteStream(std::unique_ptr<TlsStream> tls, std::string buffered, std::string remote_addr);
  // A dialled TCP connection.
  static std::unique_ptr<ByteStream> FromTcp(boost::asio::ip::tcp::socket socket);
  ~ByteStream();
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;

  executor_type get_executor() const;

  // AsyncReadStream / AsyncWriteStream. Each call uses only the first
  // non-empty buffer of the sequence, which the stream concepts allow.
  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          initiateRead(buffer, ReadHandler(std::move(handler)));
        },
        token, firstBuffer<boost::asio::mutable_buffer>(buffers));
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          initiateWrite(buffer, WriteHandler(std::move(handler)));
        },
        token, firstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Reads some bytes; 0 means the peer ended the stream.
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> buffer);
  // Writes all of data.
  boost::asio::awaitable<Status> Write(std::string_view data);
  // Ends the sending direction (TLS: sends close_notify first), keeping the
  // receiving one open.
  boost::asio::awaitable<Status> CloseWrite();
  // Closes both directions at once; later operations fail.
  Status Close();

  // Puts bytes back in front of those not handed out yet, so the next reads
  // hand them out first: what was read to look at a stream's first bytes.
  void Unread(std::string_view bytes);
  // The bytes read ahead that were not handed out yet, taken out: later
  // reads go to the stream itself.
  std::string TakeBuffered();
  bool HasBuffered() const { return buffered_pos_ < buffered_.size(); }

  const std::string& RemoteAddr() const { return remote_addr_; }
  bool IsTls() const { return tls_ != nullptr; }
  // The plain socket (under the TLS stream when IsTls()).
  Socket& socket();

  // The stream itself, taken out of the ByteStream, which can do nothing more:
  // the plain socket or the TLS stream, and the bytes read ahead that the
  // ByteStream has not handed out yet.
  struct Taken {
    std::unique_ptr<Socket> socket;
    std::unique_ptr<TlsStream> tls;
    std::string unread;
  };
  Taken TakeStream() &&;

  // Keeps what the connection counts in (the listener's count of open
  // connections) until the ByteStream, or the one it was moved into, is gone.
  void Hold(std::shared_ptr<void> held) { held_ = std::move(held); }

 private:
  template <typename Buffer, typename Sequence>
  static Buffer firstBuffer(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }
  void initiateRead(boost::asio::mutable_buffer buffer, ReadHandler handler);
  void initiateWrite(boost::asio::const_buffer buffer, WriteHandler handler);

  std::unique_ptr<Socket> socket_;  // set for a plain connection
  std::unique_ptr<TlsStream> tls_;  // set for a TLS connection
  std::string buffered_;
  std::size_t buffered_pos_ = 0;
  std::string remote_addr_;
  std::shared_ptr<void> held_;
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// The client side of a CONNECT after take-over.
using ClientConn = ByteStream;
using ClientConnPtr = ByteStreamPtr;

}  // namespace sealpost::ostrel
