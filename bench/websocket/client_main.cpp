// The load of the WebSocket bench, on Boost.Beast, towards TARGET
// (127.0.0.1:PORT: the echo service itself, or a proxy in front of it):
//
//   websocket_bench_client rate TARGET SIZE SECONDS CONNECTIONS THREADS
//     opens CONNECTIONS WebSockets, then on each sends a binary message of
//     SIZE bytes and waits for its echo, again and again, for SECONDS;
//     prints "RESULT messages=N seconds=S rate=R failed=F" (F: WebSockets
//     that failed to open or broke)
//   websocket_bench_client hold TARGET COUNT THREADS
//     opens COUNT WebSockets, each carrying one 64-byte echo, prints
//     "held=N failed=F" and keeps them open, idle, until its standard
//     input ends
//
// The first failure's reason goes to standard error.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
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
using Stream = beast::websocket::stream<tcp::socket>;
using namespace std::chrono_literals;
constexpr const char* kProgram = "websocket_bench_client";

struct Run {
  tcp::endpoint target;
  std::string host;  // the Host of the upgrade requests
  std::atomic<int> opened{0};
  std::atomic<int> failed{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> messages{0};
  std::once_flag reported;

  void Fail(const std::string& what, const boost::system::error_code& error) {
    failed++;
    std::call_once(reported, [&] { std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), error.message().c_str()); });
  }
};

// Runs io on threads threads until it has no more work, this thread doing
// meanwhile in the while.
void RunOn(asio::io_context& io, int threads, const std::function<void()>& meanwhile = {}) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  if (meanwhile) meanwhile();
  for (auto& thread : pool) thread.join();
}

// Connects and completes the handshake; false (counted) when either fails.
asio::awaitable<bool> Open(Stream& ws, Run& run) {
  if (auto [error] = co_await ws.next_layer().async_connect(run.target, kNoThrow); error) {
    run.Fail("connect", error);
    co_return false;
  }
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(beast::websocket::stream_base::timeout{
      .handshake_timeout = 10s, .idle_timeout = beast::websocket::stream_base::none(), .keep_alive_pings = false});
  if (auto [error] = co_await ws.async_handshake(run.host, "/", kNoThrow); error) {
    run.Fail("handshake", error);
    co_return false;
  }
  co_return true;
}

// Sends message and reads its echo; false (counted) when that fails.
asio::awaitable<bool> EchoOnce(Stream& ws, const std::string& message, beast::flat_buffer& buffer, Run& run) {
  if (auto [error, n] = co_await ws.async_write(asio::buffer(message), kNoThrow); error) {
    run.Fail("write", error);
    co_return false;
  }
  if (auto [error, n] = co_await ws.async_read(buffer, kNoThrow); error || n != message.size()) {
    run.Fail("read of the echo", error ? error : asio::error::message_size);
    co_return false;
  }
  buffer.consume(buffer.size());
  co_return true;
}

// One WebSocket of the rate mode: opens, waits for the start, then echoes
// until the stop and closes.
asio::awaitable<void> Exchange(Run& run, std::size_t size) {
  Stream ws(co_await asio::this_coro::executor);
  if (!co_await Open(ws, run)) co_return;
  run.opened++;
  asio::steady_timer wait(ws.get_executor());
  while (!run.go) {
    wait.expires_after(1ms);
    co_await wait.async_wait(kNoThrow);
  }
  const std::string message(size, 'x');
  ws.binary(true);
  beast::flat_buffer buffer;
  std::uint64_t done = 0;
  while (!run.stop) {
    if (!co_await EchoOnce(ws, message, buffer, run)) co_return;
    ++done;
  }
  run.messages += done;
  (void)co_await ws.async_close(beast::websocket::close_code::normal, kNoThrow);
}

// One lane of the hold mode: opens count WebSockets one after another,
// each with one echo, and keeps them in held.
asio::awaitable<void> Hold(Run& run, int count, std::vector<std::unique_ptr<Stream>>& held) {
  const std::string message(64, 'x');
  beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    auto ws = std::make_unique<Stream>(co_await asio::this_coro::executor);
    if (!co_await Open(*ws, run) || !co_await EchoOnce(*ws, message, buffer, run)) continue;
    held.push_back(std::move(ws));
    run.opened++;
  }
}

int Rate(Run& run, std::size_t size, double seconds, int connections, int threads) {
  asio::io_context io(threads);
  for (int i = 0; i < connections; ++i) asio::co_spawn(io, Exchange(run, size), LogEscaped(kProgram));
  std::chrono::steady_clock::time_point began, ended;
  RunOn(io, threads, [&] {
    // Handshakes first, so that the window holds messages only (bounded).
    for (int i = 0; i < 30000 && run.opened + run.failed < connections; ++i) std::this_thread::sleep_for(1ms);
    began = std::chrono::steady_clock::now();
    run.go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    run.stop = true;
    ended = std::chrono::steady_clock::now();
  });
  const double window = std::chrono::duration<double>(ended - began).count();
  const auto messages = run.messages.load();
  std::printf("RESULT messages=%llu seconds=%.3f rate=%.0f failed=%d\n", static_cast<unsigned long long>(messages),
              window, window > 0 ? static_cast<double>(messages) / window : 0.0, run.failed.load());
  return run.failed == 0 && messages > 0 ? 0 : 1;
}

int HoldOpen(Run& run, int count, int threads) {
  // Lanes open in parallel, few enough not to flood the listener's backlog.
  constexpr int kLanes = 64;
  asio::io_context io(threads);
  std::vector<std::vector<std::unique_ptr<Stream>>> held(kLanes);
  for (int lane = 0; lane < kLanes; ++lane) {
    const int share = count / kLanes + (lane < count % kLanes ? 1 : 0);
    asio::co_spawn(io, Hold(run, share, held[lane]), LogEscaped(kProgram));
  }
  RunOn(io, threads);
  std::printf("held=%d failed=%d\n", run.opened.load(), run.failed.load());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "rate" && argc == 7) || (mode == "hold" && argc == 5))) {
    std::fprintf(stderr, "usage: %s rate TARGET SIZE SECONDS CONNECTIONS THREADS\n"
                         "       %s hold TARGET COUNT THREADS\n", kProgram, kProgram);
    return 2;
  }
  Run run;
  try {
    run.target = ParseEndpoint(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 2;
  }
  run.host = argv[2];
  if (mode == "rate") {
    return Rate(run, std::strtoul(argv[3], nullptr, 10), std::atof(argv[4]), std::atoi(argv[5]),
                std::max(1, std::atoi(argv[6])));
  }
  return HoldOpen(run, std::atoi(argv[3]), std::max(1, std::atoi(argv[4])));
}
