#pragma once
// What the WebSocket bench's echo service and client share: the awaitable
// that reports errors as values, the completion handler that logs what a
// coroutine let escape, and the "HOST:PORT" parsing of their arguments.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/asio.hpp>

namespace sealpost::bench::websocket {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Awaited operations give their error in a tuple: a peer that closes is
// routine in a bench, not an exception.
inline constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The completion handler of every spawned coroutine: an escaping exception
// is logged under the program's name.
inline auto LogEscaped(const char* program) {
  return [program](std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", program, e.what());
    }
  };
}

// "127.0.0.1:PORT" as an endpoint; throws std::invalid_argument when it is not one.
inline tcp::endpoint ParseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("not HOST:PORT: " + text);
  boost::system::error_code error;
  const auto address = asio::ip::make_address(text.substr(0, colon), error);
  const int port = std::atoi(text.c_str() + colon + 1);
  if (error || port <= 0 || port > 65535) throw std::invalid_argument("not HOST:PORT: " + text);
  return {address, static_cast<unsigned short>(port)};
}

}  // namespace sealpost::bench::websocket
