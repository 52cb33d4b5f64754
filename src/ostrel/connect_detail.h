#pragma once
// Pieces shared by the CONNECT dialers (connect.cpp, connect_transport.cpp).

#include <array>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "error/error.h"
#include "ostrel/conn.h"
#include "ostrel/http/readheader.h"

namespace sealpost::ostrel::connectdetail {

// The request that asks an upstream proxy for a tunnel: target and Host are
// the address; the only other field is the engine's User-Agent.
inline std::string connectRequest(const std::string& address) {
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: sealpost\r\n\r\n", address, address);
}

// Reads the upstream proxy's answer to CONNECT. On 200: the bytes already
// read past the answer's head (the first bytes of the tunnel). Otherwise the
// error "proxy refused connection" followed by the answer's body, or by at
// most body_limit bytes of it; read errors only end the body early.
template <typename Stream>
boost::asio::awaitable<Result<std::string>> readConnectAnswer(Stream& stream, std::optional<std::size_t> body_limit) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  auto [ec, n] = co_await ReadHeader(stream, buffer, parser);
  if (ec) co_return Failf("read CONNECT answer: {}", ec.message());
  if (parser.get().result_int() == 200) {
    const auto data = buffer.data();
    co_return std::string(static_cast<const char*>(data.data()), data.size());
  }
  std::string body;
  std::array<char, 4096> piece;
  while (!parser.is_done() && (!body_limit || body.size() < *body_limit)) {
    auto& target = parser.get().body();
    const std::size_t room = body_limit ? std::min(piece.size(), *body_limit - body.size()) : piece.size();
    target.data = piece.data();
    target.size = room;
    auto [read_error, got] = co_await http::async_read_some(stream, buffer, parser, tuple);
    body.append(piece.data(), room - target.size);
    target.data = nullptr;
    target.size = 0;
    if (read_error && read_error != http::error::need_buffer) break;
  }
  co_return Failf("proxy refused connection{}", body);
}

}  // namespace sealpost::ostrel::connectdetail
