// The per-request costs of the client transport's heads: the response head
// read by the simple reader against Beast's parser in the same run, the
// request head rendered, and the liveness peek the pool skips for a
// connection idle under a second. Sides alternate in batches and the best
// batch of each counts, so other load on the machine weighs on both alike.
// Set beside the CPU a proxied request costs (bench/engine), they tell
// whether a shortcut is worth its code.
//
// Usage: heads_bench [batches]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "ostrel/http/requesthead.h"
#include "ostrel/transport/responseparser.h"

namespace {

using namespace sealpost::ostrel;
using Clock = std::chrono::steady_clock;

constexpr int kPerBatch = 20000;

// Nanoseconds per call of fn, the best of batches.
double Best(int batches, const std::function<void()>& fn) {
  double best = 1e18;
  for (int b = 0; b < batches; ++b) {
    const auto start = Clock::now();
    for (int i = 0; i < kPerBatch; ++i) fn();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerBatch;
    best = std::min(best, ns);
  }
  return best;
}

// Both sides, alternating batch by batch.
std::pair<double, double> Pair(int batches, const std::function<void()>& ours, const std::function<void()>& plain) {
  double a = 1e18, b = 1e18;
  for (int i = 0; i < batches; ++i) {
    a = std::min(a, Best(1, ours));
    b = std::min(b, Best(1, plain));
  }
  return {a, b};
}

void Report(const char* what, std::pair<double, double> r) {
  std::printf("| %s | %.0f | %.0f | %.3f |\n", what, r.first, r.second, r.first / r.second);
}

// A response head as upstreams commonly send it.
const std::string kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 20 Dec 2026 16:00:00 GMT\r\n"
    "Server: upstream\r\nCache-Control: no-store\r\nContent-Length: 5\r\n\r\nhello";

void ReadHead(bool simple) {
  boost::beast::flat_buffer buffer;
  auto room = buffer.prepare(kResponse.size());
  std::memcpy(room.data(), kResponse.data(), kResponse.size());
  buffer.commit(kResponse.size());
  std::optional<transport::ResponseParser> parser;
  parser.emplace();
  if (simple && parser->ReadSimpleHead(buffer, false)) return;
  boost::system::error_code ec;
  auto& beast = parser->beast_parser();
  beast.body_limit(boost::none);
  const std::size_t used = beast.put(buffer.data(), ec);
  if (ec || !beast.is_header_done()) std::abort();
  buffer.consume(used);
}

RequestPtr SampleRequest() {
  auto request = std::make_shared<Request>();
  request->method = "GET";
  request->url = *sealpost::url::Url::Parse("http://127.0.0.1:8080/api/v1/items?page=2&size=50");
  request->header.Add("User-Agent", "curl/7.88.1");
  request->header.Add("Accept", "*/*");
  request->header.Add("Authorization", "Bearer " + std::string(600, 'x'));
  request->header.Add("X-Forwarded-For", "127.0.0.1");
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 30;
  std::printf("| per request | ours ns | plain ns | ratio |\n|---|---|---|---|\n");
  Report("response head: simple reader vs Beast's parser",
         Pair(batches, [] { ReadHead(true); }, [] { ReadHead(false); }));

  const RequestPtr request = SampleRequest();
  const double render = Best(batches, [&] {
    RequestHead head;
    (void)RenderRequestHead(*request, {}, head);
  });
  std::printf("| request head rendered | %.0f | | |\n", render);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  const double peek = Best(batches, [&] {
    char byte;
    (void)::recv(pair[0], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  });
  std::printf("| liveness peek of an idle connection (skipped vs made; a Unix socket pair) | 0 | %.0f | |\n", peek);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
