// The echo service of the WebSocket bench, on Boost.Beast: every message
// comes back as it came, text or binary, on as many threads as given.
//
//   websocket_bench_server LISTEN THREADS      (LISTEN: 127.0.0.1:PORT)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "peer.h"

namespace {

using namespace sealpost::bench::websocket;
namespace beast = boost::beast;
constexpr const char* kProgram = "websocket_bench_server";

// One WebSocket: the handshake, then each message echoed until it ends.
asio::awaitable<void> Echo(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  beast::websocket::stream<tcp::socket> ws(std::move(socket));
  if (auto [error] = co_await ws.async_accept(kNoThrow); error) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    if (auto [error, n] = co_await ws.async_read(buffer, kNoThrow); error) co_return;
    ws.binary(ws.got_binary());
    if (auto [error, n] = co_await ws.async_write(buffer.data(), kNoThrow); error) co_return;
    buffer.consume(buffer.size());
  }
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error) {
      // Out of descriptors, most likely: say so, and give closes a moment.
      std::fprintf(stderr, "%s: accept: %s\n", kProgram, error.message().c_str());
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), Echo(std::move(socket)), LogEscaped(kProgram));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN THREADS\n", kProgram);
    return 2;
  }
  const int threads = std::max(1, std::atoi(argv[2]));
  asio::io_context io(threads);
  tcp::acceptor acceptor(io);
  try {
    const tcp::endpoint endpoint = ParseEndpoint(argv[1]);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kProgram, argv[1], e.what());
    return 1;
  }
  asio::co_spawn(io, Accept(acceptor), LogEscaped(kProgram));
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
}
