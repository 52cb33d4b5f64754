#pragma once
// Reads an HTTP message head, turning the header container's own size limit
// into the parser's header-limit error. Beast stores each field in at most
// 64 KiB and throws std::length_error for a longer one from inside its read
// operation, where no caller can catch it; a peer must not be able to end a
// connection's task (and leave its client waiting) that way, so every head in
// the engine is parsed here, in the caller's own frame.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

namespace sealpost::ostrel {

// Like boost::beast::http::async_read_header: returns once the head is parsed
// (bytes past it stay in buffer) or with the error that ended the read.
template <typename Stream, typename Buffer, typename Parser>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadHeader(
    Stream& stream, Buffer& buffer, Parser& parser) {
  namespace http = boost::beast::http;
  constexpr std::size_t kReadBytes = 64 * 1024;
  std::size_t parsed = 0;
  boost::system::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;
      }
      buffer.consume(used);
      parsed += used;
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return std::tuple{ec, parsed};
      }
      if (parser.is_header_done()) co_return std::tuple{ec, parsed};
      if (used > 0) continue;
    }
    auto [read_ec, got] = co_await stream.async_read_some(
        buffer.prepare(std::max(kReadBytes, buffer.size())),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(got);
    if (got > 0) continue;
    if (read_ec == boost::asio::error::eof) {
      if (parser.got_some()) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      } else {
        ec = http::error::end_of_stream;
      }
      co_return std::tuple{ec, parsed};
    }
    co_return std::tuple{read_ec, parsed};
  }
}

}  // namespace sealpost::ostrel
