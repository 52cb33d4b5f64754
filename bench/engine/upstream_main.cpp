// The upstream of the benchmark, served by the engine's HTTP server:
//   GET /                   "hello, world\n"
//   GET /download?bytes=N   N bytes, streamed with their length
//   PUT or POST anything    reads the body and answers with its length
//
//   engine_bench_upstream LISTEN THREADS

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ostrel/http/body.h"
#include "ostrel/listener/listener.h"

namespace {

using namespace sealpost;

boost::asio::awaitable<void> Serve(ostrel::ResponseWriter& w, ostrel::RequestPtr r) {
  std::uint64_t received = 0;
  if (r->body) {
    std::array<char, 65536> piece;
    for (;;) {
      auto n = co_await r->body->Read(piece);
      if (!n || *n == 0) break;
      received += *n;
    }
  }
  if (r->method == "PUT" || r->method == "POST") {
    (void)co_await w.Write(std::to_string(received) + "\n");
    co_return;
  }
  if (r->url.path == "/download") {
    const std::uint64_t total = std::strtoull(r->url.raw_query.substr(r->url.raw_query.find('=') + 1).c_str(), nullptr, 10);
    w.header().Set("Content-Length", std::to_string(total));
    static const std::string block(65536, 'x');
    for (std::uint64_t sent = 0; sent < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - sent));
      if (!co_await w.Write(std::string_view(block).substr(0, n))) co_return;
      sent += n;
    }
    co_return;
  }
  w.header().Set("Content-Type", "text/plain");
  (void)co_await w.Write("hello, world\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_bench_upstream LISTEN THREADS\n");
    return 2;
  }
  ostrel::SetEngineThreads(std::atoi(argv[2]));
  auto server = ostrel::Listener::Listen(argv[1], nullptr, Serve);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  return (*server)->Serve() ? 0 : 1;
}
