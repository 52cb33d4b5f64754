#include "ostrel/transport/proxyconnect.h"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "ostrel/http/readheader.h"

namespace sealpost::ostrel::transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// GCC 12 takes the coroutine frame below, allocated and freed by asio's own
// awaitable_frame_base operator new and delete, for a mismatched pair
// (GCC bug 109224, fixed in GCC 13): a false positive, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <typename S>
asio::awaitable<ProxyConnectReply> ProxyConnect(S& stream, std::string_view head,
                                                std::optional<std::size_t> refusal_body) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  ProxyConnectReply reply;
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  reply.write_error = write_error;

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  // Without a body to read, the head is all: the tunnel follows it.
  if (refusal_body == std::size_t{0}) parser.skip(true);
  auto [read_error, read] = co_await ReadHeader(stream, buffer, parser);
  if (read_error) {
    reply.read_error = read_error;
    co_return reply;
  }
  reply.status = parser.get().result_int();
  reply.reason = std::string(parser.get().reason());
  if (reply.status == 200) {
    const auto data = buffer.data();
    reply.buffered.assign(static_cast<const char*>(data.data()), data.size());
    co_return reply;
  }
  std::array<char, 4096> piece;
  while (!parser.is_done() && (!refusal_body || reply.body.size() < *refusal_body)) {
    auto& target = parser.get().body();
    const std::size_t room =
        refusal_body ? std::min(piece.size(), *refusal_body - reply.body.size()) : piece.size();
    target.data = piece.data();
    target.size = room;
    auto [error, got] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    reply.body.append(piece.data(), room - target.size);
    target.data = nullptr;
    target.size = 0;
    if (error && error != http::error::need_buffer) break;
  }
  co_return reply;
}
#pragma GCC diagnostic pop

template asio::awaitable<ProxyConnectReply> ProxyConnect(Stream&, std::string_view, std::optional<std::size_t>);
template asio::awaitable<ProxyConnectReply> ProxyConnect(TlsStream&, std::string_view, std::optional<std::size_t>);

}  // namespace sealpost::ostrel::transport
