#include "support/body_text.h"

#include <array>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ostrel/http/body.h"

namespace sealpost::support {

std::string BodyText(const ostrel::BodyPtr& body) {
  if (!body) return "";
  boost::asio::io_context io;
  auto text = boost::asio::co_spawn(
      io,
      [body]() -> boost::asio::awaitable<std::string> {
        std::string out;
        std::array<char, 4096> buffer;
        while (out.size() < (1u << 20)) {
          auto n = co_await body->Read(buffer);
          if (!n) throw std::runtime_error(n.error().message());
          if (*n == 0) break;
          out.append(buffer.data(), *n);
        }
        co_return out;
      },
      boost::asio::use_future);
  io.run();
  return text.get();
}

}  // namespace sealpost::support
