// First-time minting of host certificates: how long one host's key pair,
// certificate and TLS settings take on one core, against the 150 ms budget
// that the slowest host must meet.
// Run from the release build: build/release/bench/connect/connect_mint_bench

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "ostrel/certs/cache.h"
#include "ostrel/certs/certs.h"
#include "ostrel/certs/tlsconfig.h"
#include "support/testca.h"

using namespace sealpost;

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 40;
  // One core: everything below runs on the first CPU this process may use.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        break;
      }
    }
  }
  auto test_ca = testsupport::TestCA::Make("Bench CA");
  auto ca = ostrel::certs::CAFromPEM(test_ca.cert_pem(), test_ca.key_pem(), 4096);
  if (!ca) {
    fmt::print(stderr, "{}\n", ca.error().message());
    return 1;
  }
  // The thread's own CPU time beside the elapsed time: on a shared core the
  // difference is what other tenants took.
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  std::vector<double> ms, cpu;
  for (int i = 0; i < hosts; ++i) {
    const auto name = fmt::format("host{}.bench.example", i);
    const double cpu_start = cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto settings = ostrel::certs::mintHost(**ca, name);
    const auto end = std::chrono::steady_clock::now();
    cpu.push_back(cpu_ms() - cpu_start);
    if (!settings) {
      fmt::print(stderr, "{}\n", settings.error().message());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  // A cached host for contrast, looked up as a tunnel does.
  (*ca)->cache->Put("host0.bench.example,", *ostrel::certs::mintHost(**ca, "host0.bench.example"));
  double cached_us = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const auto pool = ostrel::certs::MintPool::Shared();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) (void)co_await ostrel::certs::hostTLSConfig(*ca, "host0.bench.example", pool);
        cached_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / 1000;
      },
      boost::asio::detached);
  io.run();
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  fmt::print("first-time minting of a 2048-bit host certificate ({} hosts, one core)\n", hosts);
  // The budget holds for every host, so the slowest one decides.
  fmt::print("  median {:.1f} ms  p90 {:.1f} ms  max {:.1f} ms  (budget 150 ms for the slowest: {})\n", at(0.5),
             at(0.9), ms.back(), ms.back() <= 150 ? "met" : "MISSED");
  fmt::print("  CPU time of the minting thread: median {:.1f} ms, slowest {:.1f} ms\n", cpu[cpu.size() / 2], cpu.back());
  fmt::print("  cached host: {:.2f} us per lookup\n", cached_us);
  return 0;
}
