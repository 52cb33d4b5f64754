// A flood of CONNECTs to new host names on the signer-style proxy against the
// latency of a second proxy on the same engine (the verifier's place):
//   p99 of the second proxy's requests during the flood / p99 without it
//                                                           target <= 1.5
// Every tunnel of the flood asks for a host never seen before, so each one
// needs a 2048-bit key generation (or, with the mint queue full, is refused
// with 502 at once). The figure is measured twice: with minting on its own
// pool (the product's way), and, for contrast, with the mint run on the
// engine thread that serves the tunnel.
//
// The engine and the mint pool run on the first half of the cores this
// process may use, the load generator on the rest, so run it on a fixed set
// of cores (at least four), from the release build:
//   taskset -c 0-5 build/release/bench/connect/connect_mint_flood_bench [seconds] [flood connections] [rounds]
// Quiet and flood rounds alternate; the figure is the median of the ratios of
// each flood round's p99 to the quiet round before it, with the pooled p50 and
// p99 of each side and the ratio of requests answered beside it. Beside them,
// the engine threads' time waiting for a core (their run-queue delay from
// /proc) per request answered, pooled over the rounds of each side: what the
// mints took from the engine. With more flood connections than
// the queue has places, most of the flood is refused, and the refusals' own
// request rate then sets the figure, not the minting.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cpus.h"
#include "log/logger.h"
#include "ostrel/certs/tlsconfig.h"
#include "ostrel/listener/listener.h"
#include "ostrel/engine.h"
#include "support/client.h"
#include "support/testca.h"
#include "support/tunnelclient.h"

using namespace sealpost;
using Clock = std::chrono::steady_clock;

namespace {

using bench::allowedCpus;
using bench::pinTo;

// Serves a proxy on 127.0.0.1 until the process ends.
int serve(const ostrel::ProxyHttpServerPtr& proxy) {
  auto listener = ostrel::Listener::Listen("127.0.0.1:0", nullptr, [proxy](ostrel::ResponseWriter& w, ostrel::RequestPtr r) {
    return proxy->ServeHTTP(w, std::move(r));
  });
  if (!listener) {
    fmt::print(stderr, "{}\n", listener.error().message());
    std::exit(1);
  }
  std::thread([server = *listener] { (void)server->Serve(); }).detach();
  const std::string address = (*listener)->Address();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// The signer's CONNECT shape: every tunnel intercepted as TLS with settings
// from `settings`.
ostrel::ProxyHttpServerPtr intercepting(ostrel::TLSConfigFunc settings) {
  auto proxy = ostrel::NewProxyHttpServer();
  proxy->Logger = std::make_shared<ostrel::LineLogger>([](std::string_view) {});
  proxy->OnRequest().HandleConnectFunc([settings](const std::string& host, ostrel::ProxyCtx&) {
    return ostrel::ConnectResult{
        std::make_shared<const ostrel::ConnectAction>(ostrel::ConnectAction{ostrel::TunnelInterceptTLS, {}, settings}),
        host};
  });
  return proxy;
}

// The engine's threads: every thread of the process but the calling one,
// read right after the engine started and before anything else did.
std::vector<std::string> engineThreads() {
  std::vector<std::string> tids;
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() != self) tids.push_back(task.path().filename());
  }
  return tids;
}

// Nanoseconds the given threads have spent runnable but waiting for a core.
double runQueueWait(const std::vector<std::string>& tids) {
  double sum = 0;
  for (const auto& tid : tids) {
    std::ifstream stat("/proc/self/task/" + tid + "/schedstat");
    double running = 0, waiting = 0;
    if (stat >> running >> waiting) sum += waiting;
  }
  return sum;
}

struct Latencies {
  std::vector<double> us;
  double at(double q) const { return us.empty() ? 0 : us[static_cast<std::size_t>(q * (us.size() - 1))]; }
};

// Keep-alive requests to the second proxy from `connections` threads for
// the given time; their latencies, sorted.
Latencies probe(int port, int connections, std::chrono::milliseconds length) {
  std::vector<std::vector<double>> each(connections);
  std::vector<std::thread> threads;
  const auto until = Clock::now() + length;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      support::RawConn conn(port, 30000);
      while (Clock::now() < until) {
        const auto start = Clock::now();
        if (!conn.Send("GET http://service.example/ HTTP/1.1\r\nHost: service.example\r\n\r\n")) return;
        if (!conn.Read().ok) return;
        each[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  Latencies all;
  for (auto& v : each) all.us.insert(all.us.end(), v.begin(), v.end());
  std::sort(all.us.begin(), all.us.end());
  return all;
}

// A probe of the second proxy, with the engine threads' run-queue wait (ns)
// over the same time.
std::pair<Latencies, double> window(int port, int connections, std::chrono::milliseconds length,
                                    const std::vector<std::string>& engine) {
  const double from = runQueueWait(engine);
  Latencies latencies = probe(port, connections, length);
  const double wait = runQueueWait(engine) - from;
  return {std::move(latencies), wait};
}

// Across rounds and both sides, so that no tunnel of a flood finds its host
// already minted by an earlier one.
std::atomic<long> next_host{0};

struct Flood {
  std::atomic<bool> running{false};
  std::atomic<long> refused{0};
  std::atomic<long> served{0};
  std::vector<std::thread> threads;

  // Tunnels to new host names, back to back on each of `connections`: the
  // CONNECT, then an end of input in place of a handshake.
  void Start(int port, int connections) {
    running = true;
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([this, port] {
        while (running) {
          testsupport::TunnelClient client(port, fmt::format("h{}.flood.example:443", next_host.fetch_add(1)), 30000);
          if (client.ReadUntil("\r\n\r\n").empty()) continue;
          client.ShutdownWrite();
          if (client.ReadToClose().starts_with("HTTP/1.1 502")) {
            ++refused;
          } else {
            ++served;
          }
        }
      });
    }
  }
  void Stop() {
    running = false;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

struct Figure {
  std::vector<double> ratios;
  double quiet_wait = 0, flooded_wait = 0;  // engine run-queue nanoseconds, summed over the rounds
  Latencies quiet, flooded;
  long refused = 0, served = 0;
  double seconds = 0;
};

Figure measure(int signer, int other, int flood_connections, int rounds, std::chrono::milliseconds length,
               const std::vector<std::string>& engine) {
  constexpr int kProbes = 4;
  Figure figure;
  for (int round = 0; round < rounds; ++round) {
    const auto [quiet, quiet_wait] = window(other, kProbes, length, engine);
    Flood flood;
    flood.Start(signer, flood_connections);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the queue fills first
    const auto [flooded, flooded_wait] = window(other, kProbes, length, engine);
    flood.Stop();
    figure.quiet_wait += quiet_wait;
    figure.flooded_wait += flooded_wait;
    figure.refused += flood.refused;
    figure.served += flood.served;
    figure.seconds += std::chrono::duration<double>(length).count() + 0.3;
    figure.ratios.push_back(flooded.at(0.99) / quiet.at(0.99));
    figure.quiet.us.insert(figure.quiet.us.end(), quiet.us.begin(), quiet.us.end());
    figure.flooded.us.insert(figure.flooded.us.end(), flooded.us.begin(), flooded.us.end());
  }
  std::sort(figure.ratios.begin(), figure.ratios.end());
  std::sort(figure.quiet.us.begin(), figure.quiet.us.end());
  std::sort(figure.flooded.us.begin(), figure.flooded.us.end());
  return figure;
}

void report(const char* name, const Figure& f, bool target) {
  const double median = f.ratios[f.ratios.size() / 2];
  fmt::print("{}\n", name);
  fmt::print("  p99 ratio flood/quiet: median {:.2f} (rounds {:.2f} .. {:.2f}){}\n", median, f.ratios.front(),
             f.ratios.back(), target ? (median <= 1.5 ? "  target <= 1.5: met" : "  target <= 1.5: MISSED") : "");
  fmt::print("  quiet:   p50 {:.0f} us  p99 {:.0f} us  ({} requests)\n", f.quiet.at(0.5), f.quiet.at(0.99),
             f.quiet.us.size());
  fmt::print("  flooded: p50 {:.0f} us  p99 {:.0f} us  ({} requests)\n", f.flooded.at(0.5), f.flooded.at(0.99),
             f.flooded.us.size());
  auto per_request = [](double ns, const Latencies& l) { return ns / 1000 / static_cast<double>(std::max<std::size_t>(1, l.us.size())); };
  fmt::print("  engine run-queue wait per request: quiet {:.2f} us, flooded {:.2f} us\n", per_request(f.quiet_wait, f.quiet),
             per_request(f.flooded_wait, f.flooded));
  fmt::print("  requests answered flooded/quiet: {:.2f}\n",
             static_cast<double>(f.flooded.us.size()) / static_cast<double>(std::max<std::size_t>(1, f.quiet.us.size())));
  fmt::print("  flood: {:.0f} tunnels minted/s, {:.0f} refused/s\n", f.served / f.seconds, f.refused / f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int flood_connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const auto length = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  log::SetLevel(log::Level::Error);

  const auto cpus = allowedCpus();
  if (cpus.size() < 4) {
    fmt::print(stderr, "needs at least four cores (taskset), has {}\n", cpus.size());
    return 1;
  }
  const std::vector<int> server_cpus(cpus.begin(), cpus.begin() + cpus.size() / 2);
  const std::vector<int> client_cpus(cpus.begin() + cpus.size() / 2, cpus.end());
  // The engine's and the mint pool's threads start here and keep these cores.
  pinTo(server_cpus);
  const int engine_threads = ostrel::EngineThreads();
  const std::vector<std::string> engine = engineThreads();
  const auto pool = ostrel::certs::MintPool::Shared();

  const auto ca_keys = testsupport::TestCA::Make("Flood Bench CA");
  auto ca = ostrel::certs::CAFromPEM(ca_keys.cert_pem(), ca_keys.key_pem());
  if (!ca) {
    fmt::print(stderr, "{}\n", ca.error().message());
    return 1;
  }
  const int on_pool = serve(intercepting(ostrel::certs::TLSConfigFromCA(*ca, pool)));
  // For contrast: the mint on the engine thread that serves the tunnel.
  const int on_engine = serve(intercepting(
      [ca = *ca](const std::string& host, ostrel::ProxyCtx&) -> boost::asio::awaitable<Result<ostrel::certs::TLSConfigPtr>> {
        auto minted = ostrel::certs::mintHost(*ca, ostrel::certs::stripPort(host));
        if (!minted) co_return Fail(minted.error());
        co_return (*minted)->context;
      }));
  auto second = ostrel::NewProxyHttpServer();
  second->OnRequest().DoFunc([](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
    return ostrel::ReqResult{r, ostrel::NewResponse(r, "text/plain", 200, "ok")};
  });
  const int other = serve(second);
  pinTo(client_cpus);

  fmt::print("engine: {} threads, mint pool: {} threads, {} places; cores {} for them, {} for the load\n",
             engine_threads, pool->Threads(), ostrel::certs::MintPool::kMaxWaiting, server_cpus.size(),
             client_cpus.size());
  fmt::print("{} flood connections, {} rounds of {:.1f} s quiet and {:.1f} s flooded\n", flood_connections, rounds,
             seconds, seconds);
  report("minting on its own pool", measure(on_pool, other, flood_connections, rounds, length, engine), true);
  report("minting on the engine thread (contrast)", measure(on_engine, other, flood_connections, rounds, length, engine),
         false);
  std::fflush(stdout);
  std::_Exit(0);  // the servers' threads still run
}
