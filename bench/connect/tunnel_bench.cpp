// Tunnels through the signer-style forward proxy against direct TLS to the
// same upstream, from the same load generator in one run:
//   1. new tunnels per second (CONNECT, TLS handshake with the minted and
//      cached certificate, one request) / new direct TLS connections per
//      second (handshake, one request)                      target >= 0.4
//   2. requests per second on kept-alive intercepted tunnels / on kept-alive
//      direct TLS connections                               target >= 0.55
//
// The figures are CPU-bound, not latency-bound. The upstream (the engine's
// own HTTP server over TLS) and the proxy run as two processes of their own,
// each pinned to its own set of cores of the same size, with as many engine
// threads as cores; the load generator runs on the remaining cores with
// enough connections to keep the server under test busy. Direct, the
// upstream's cores are the bottleneck; through the proxy, the proxy's cores
// are (the upstream then runs below saturation). So each ratio compares the
// proxy's CPU per request or tunnel with the upstream's:
//   - kept-alive: the upstream decrypts one request, parses it, answers it
//     and encrypts the answer; the proxy does that towards the client and
//     the same again as a TLS client towards the upstream (plus the hook and
//     the chunked re-framing). 0.5 means the proxy costs no more than twice
//     the upstream per request.
//   - new connections: the upstream does one TLS server handshake per
//     connection; the proxy does one as well (with the minted certificate,
//     cached) on a pooled upstream connection, plus the CONNECT exchange.
// The CPU time each process used per request (user/system, from
// /proc/PID/stat) is printed beside each figure. Each figure alternates
// direct and proxied rounds so that drifts on a shared machine hit both, and
// reports the median of the ratios of its paired rounds, with their range,
// the ratio of the two sides' best rounds and the ratio of the pooled rates:
// a round that another tenant of the machine slows down moves the median and
// the best rounds far less than it moves the pooled rate.
//
// Run from the release build, on at least three cores (e.g. under taskset, or
// with TUNNEL_BENCH_CPUS="ORIGIN/PROXY/LOAD" naming each role's cores):
//   build/release/bench/connect/connect_tunnel_bench [seconds] [connections] [cores per server] [kept|kept-direct]
// With "kept" only the kept-alive tunnel figure runs, long enough to attach a
// profiler to the proxy (its pid is printed); "kept-direct" runs only its
// direct side, to profile the upstream on its own. TUNNEL_BENCH_PROXY_WRAPPER and
// TUNNEL_BENCH_ORIGIN_WRAPPER, when set, are commands the proxy or the
// upstream process is started under (e.g. "/usr/bin/valgrind --tool=callgrind"),
// split at spaces; the servers then stay up 5 s after the figure, for the tool
// to collect.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "cpus.h"
#include "config/config.h"
#include "log/logger.h"
#include "ostrel/listener/listener.h"
#include "ostrel/pipeline/server.h"
#include "proxy/newproxy.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/testca.h"

using namespace sealpost;
using Clock = std::chrono::steady_clock;

namespace {

using bench::allowedCpus;
using bench::pinTo;

constexpr std::string_view kBody = "bench-ok";

std::string cpuList(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) cpus.push_back(std::stoi(item));
  return cpus;
}

// ---- The two servers, each in a process of its own ----

// Tells the parent where the server listens (it reads the line), then
// serves until stopped.
int announceAndServe(const Result<std::shared_ptr<ostrel::Listener>>& server) {
  if (!server) {
    fmt::print(stderr, "{}\n", server.error().message());
    return 1;
  }
  fmt::print("listening {}\n", (*server)->Address());
  std::fflush(stdout);
  (void)(*server)->Serve();
  return 0;
}

// Serves until killed, after printing "listening ADDRESS" on stdout.
int serveOrigin(const std::string& dir) {
  auto cert = config::ReadFile(dir + "/origin-leaf.crt");
  auto key = config::ReadFile(dir + "/origin-leaf.key");
  if (!cert || !key) return 1;
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  tls->use_certificate_chain(boost::asio::buffer(*cert));
  tls->use_private_key(boost::asio::buffer(*key), boost::asio::ssl::context::pem);
  auto origin = ostrel::Listener::Listen("127.0.0.1:0", tls,
                                           [](ostrel::ResponseWriter& w, ostrel::RequestPtr) -> boost::asio::awaitable<void> {
                                             w.header().Set("Content-Type", "text/plain");
                                             (void)co_await w.Write(kBody);
                                           });
  return announceAndServe(origin);
}

int serveProxy(const std::string& dir) {
  // The signer's shape: a hook that adds a header to every request,
  // interception under the CA, the upstream's root trusted.
  auto proxy = proxy::NewProxy(
      [](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
        r->header.Add("X-Signed", "bench");
        return ostrel::ReqResult{r, nullptr};
      },
      dir + "/ca.key", dir + "/ca.crt", {dir + "/origin.crt"});
  if (!proxy) {
    fmt::print(stderr, "{}\n", proxy.error().message());
    return 1;
  }
  auto listener = ostrel::Listener::Listen("127.0.0.1:0", nullptr,
                                             [p = *proxy](ostrel::ResponseWriter& w, ostrel::RequestPtr r) {
                                               return p->server().ServeHTTP(w, std::move(r));
                                             });
  return announceAndServe(listener);
}

// A server process started from this binary, pinned to cpus.
struct Server {
  std::unique_ptr<support::Process> process;
  int port = 0;
};

std::optional<Server> start(const std::string& role, const std::string& dir, const std::vector<int>& cpus,
                            const char* wrapper) {
  Server server;
  std::vector<std::string> args{"--serve", role, dir, cpuList(cpus)};
  if (wrapper == nullptr || *wrapper == 0) {
    server.process = std::make_unique<support::Process>("/proc/self/exe", std::move(args), "connect_tunnel_bench");
  } else {
    std::vector<std::string> words;
    std::stringstream in(wrapper);
    for (std::string word; in >> word;) words.push_back(word);
    words.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    words.insert(words.end(), args.begin(), args.end());
    const std::string binary = words.front();
    words.erase(words.begin());
    server.process = std::make_unique<support::Process>(binary, std::move(words));
  }
  const auto deadline = Clock::now() + std::chrono::seconds(wrapper ? 60 : 10);
  while (Clock::now() < deadline) {
    const std::string out = server.process->Stdout();
    if (auto at = out.find("listening "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
      const std::string address = out.substr(at + 10, out.find('\n', at) - at - 10);
      server.port = std::stoi(address.substr(address.rfind(':') + 1));
      return server;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fmt::print(stderr, "{} did not start: {}\n", role, server.process->Stderr());
  return std::nullopt;
}

// CPU time a process has used so far, in microseconds.
struct CpuTime {
  double user = 0;
  double system = 0;
};

CpuTime cpuOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends in the last ')': state is the
  // 3rd field, utime the 14th, stime the 15th.
  std::stringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  CpuTime time;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) time.user = std::stod(field);
    if (i == 15) time.system = std::stod(field);
  }
  const double us_per_tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {time.user * us_per_tick, time.system * us_per_tick};
}

// ---- The load generator ----

// A client TLS context trusting only ca_pem, shared by every connection.
SSL_CTX* clientContext(const std::string& ca_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return ctx;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One TLS client connection, direct or through a CONNECT tunnel.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string pending;

  bool Open(SSL_CTX* ctx, int port, const std::string* tunnel_target) {
    fd = connectTo(port);
    if (fd < 0) return false;
    if (tunnel_target) {
      const std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", *tunnel_target);
      if (::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<long>(connect.size())) return false;
      std::string answer;
      char c;
      while (answer.find("\r\n\r\n") == std::string::npos) {
        if (::recv(fd, &c, 1, 0) != 1) return false;
        answer.push_back(c);
      }
      if (!answer.starts_with("HTTP/1.0 200")) return false;
    }
    ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    return SSL_connect(ssl) == 1;
  }

  // Sends one GET and reads its answer up to the end marker.
  bool Exchange(std::string_view end_marker) {
    static constexpr std::string_view kRequest = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_write(ssl, kRequest.data(), static_cast<int>(kRequest.size())) <= 0) return false;
    char buf[16384];
    for (;;) {
      if (auto at = pending.find(end_marker); at != std::string::npos) {
        pending.erase(0, at + end_marker.size());
        return true;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void Close() {
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    pending.clear();
  }
  ~Client() { Close(); }
};

struct Target {
  SSL_CTX* ctx;
  int port;
  const std::string* tunnel;  // none: direct
  std::string_view end;       // how the answer ends
};

// What a run did: completed loops in how long, and the CPU time the two
// servers used meanwhile.
struct Counted {
  long count = 0;
  double seconds = 0;
  CpuTime origin;
  CpuTime proxy;

  double rate() const { return static_cast<double>(count) / seconds; }
};

// Runs `connections` threads for `seconds`; each loop is one new connection
// with one request (keep_alive false) or one more request on its own
// connection. Kept-alive connections are all opened before the clock and the
// CPU accounting start, so that their handshakes are not counted.
Counted run(const Target& target, int connections, double seconds, bool keep_alive, pid_t origin, pid_t proxy,
            const std::function<void()>& started = {}) {
  std::atomic<long> done = 0;
  std::atomic<long> failed = 0;
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Client kept;
      const bool opened = !keep_alive || kept.Open(target.ctx, target.port, target.tunnel);
      if (!opened) ++failed;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (!opened) return;
      while (!stop.load(std::memory_order_relaxed)) {
        if (keep_alive) {
          if (!kept.Exchange(target.end)) {
            ++failed;
            return;
          }
        } else {
          Client client;
          if (!client.Open(target.ctx, target.port, target.tunnel) || !client.Exchange(target.end)) {
            ++failed;
            continue;
          }
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (started) started();
  Counted counted;
  const CpuTime origin_before = cpuOf(origin);
  const CpuTime proxy_before = cpuOf(proxy);
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  counted.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  counted.count = done.load();
  const CpuTime origin_after = cpuOf(origin);
  const CpuTime proxy_after = cpuOf(proxy);
  counted.origin = {origin_after.user - origin_before.user, origin_after.system - origin_before.system};
  counted.proxy = {proxy_after.user - proxy_before.user, proxy_after.system - proxy_before.system};
  if (failed > 0) fmt::print(stderr, "  ({} failed exchanges)\n", failed.load());
  return counted;
}

// One side of a figure, summed over its rounds.
struct Side {
  Counted total;

  void add(const Counted& counted) {
    total.count += counted.count;
    total.seconds += counted.seconds;
    total.origin.user += counted.origin.user;
    total.origin.system += counted.origin.system;
    total.proxy.user += counted.proxy.user;
    total.proxy.system += counted.proxy.system;
  }
  double rate() const { return total.rate(); }
  std::string cpu(const CpuTime& time) const {
    return fmt::format("{:.1f}+{:.1f}", time.user / static_cast<double>(total.count),
                       time.system / static_cast<double>(total.count));
  }
};

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::Level::Warning);
  if (argc == 5 && std::string_view(argv[1]) == "--serve") {
    if (!pinTo(parseCpuList(argv[4]))) return 1;
    return std::string_view(argv[2]) == "origin" ? serveOrigin(argv[3]) : serveProxy(argv[3]);
  }
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");

  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const int per_server = argc > 3 ? std::atoi(argv[3]) : 1;
  const std::string_view only = argc > 4 ? argv[4] : "";
  const bool kept_only = only == "kept" || only == "kept-direct";
  constexpr int kRounds = 10;

  // TUNNEL_BENCH_CPUS="ORIGIN/PROXY/LOAD" (comma lists) places each role
  // where a caller's layout has it; without it the allowed cores are split
  // in their order.
  std::vector<int> origin_cpus;
  std::vector<int> proxy_cpus;
  std::vector<int> load_cpus;
  if (const char* layout = std::getenv("TUNNEL_BENCH_CPUS")) {
    const std::string text = layout;
    const auto first = text.find('/');
    const auto second = first == std::string::npos ? first : text.find('/', first + 1);
    if (second == std::string::npos) {
      fmt::print(stderr, "TUNNEL_BENCH_CPUS must be ORIGIN/PROXY/LOAD, is {}\n", text);
      return 1;
    }
    origin_cpus = parseCpuList(text.substr(0, first));
    proxy_cpus = parseCpuList(text.substr(first + 1, second - first - 1));
    load_cpus = parseCpuList(text.substr(second + 1));
  } else {
    const std::vector<int> cpus = allowedCpus();
    if (per_server < 1 || static_cast<int>(cpus.size()) < 2 * per_server + 1) {
      fmt::print(stderr, "need {} cores (two servers of {} and the load generator), have {}\n", 2 * per_server + 1,
                 per_server, cpus.size());
      return 1;
    }
    origin_cpus.assign(cpus.begin(), cpus.begin() + per_server);
    proxy_cpus.assign(cpus.begin() + per_server, cpus.begin() + 2 * per_server);
    load_cpus.assign(cpus.begin() + 2 * per_server, cpus.end());
  }
  if (static_cast<int>(origin_cpus.size()) != per_server || static_cast<int>(proxy_cpus.size()) != per_server ||
      load_cpus.empty()) {
    fmt::print(stderr, "each server needs {} cores and the load generator at least one\n", per_server);
    return 1;
  }

  auto proxy_ca = testsupport::TestCA::Make("Bench interception CA");
  auto origin_ca = testsupport::TestCA::Make("Bench origin CA");
  auto origin_identity = origin_ca.Issue({"127.0.0.1"});
  support::TempDir dir;
  dir.Write("ca.crt", proxy_ca.cert_pem());
  dir.Write("ca.key", proxy_ca.key_pem());
  dir.Write("origin.crt", origin_ca.cert_pem());
  dir.Write("origin-leaf.crt", origin_identity.cert_pem);
  dir.Write("origin-leaf.key", origin_identity.key_pem);

  auto origin = start("origin", dir.path().string(), origin_cpus, std::getenv("TUNNEL_BENCH_ORIGIN_WRAPPER"));
  if (!origin) return 1;
  auto proxy = start("proxy", dir.path().string(), proxy_cpus, std::getenv("TUNNEL_BENCH_PROXY_WRAPPER"));
  if (!proxy) return 1;
  if (!pinTo(load_cpus)) return 1;

  const std::string tunnel_target = fmt::format("127.0.0.1:{}", origin->port);
  SSL_CTX* direct_ctx = clientContext(origin_ca.cert_pem());
  SSL_CTX* proxied_ctx = clientContext(proxy_ca.cert_pem());
  const Target direct{direct_ctx, origin->port, nullptr, kBody};
  const Target proxied{proxied_ctx, proxy->port, &tunnel_target, "0\r\n\r\n"};

  fmt::print("connect bench: upstream on cores {}, proxy on cores {}, load generator on cores {}; {} connections\n",
             cpuList(origin_cpus), cpuList(proxy_cpus), cpuList(load_cpus), connections);
  const pid_t origin_pid = origin->process->pid();
  const pid_t proxy_pid = proxy->process->pid();
  // Warm up: the host certificate is minted and cached, upstream connections pooled.
  run(proxied, connections, 0.5, false, origin_pid, proxy_pid);
  run(direct, connections, 0.5, false, origin_pid, proxy_pid);

  if (kept_only) {
    fmt::print("proxy pid {}, upstream pid {}\n", proxy_pid, origin_pid);
    std::fflush(stdout);
    const bool direct_only = only == "kept-direct";
    Side side;
    side.add(run(direct_only ? direct : proxied, connections, seconds, true, origin_pid, proxy_pid, [] {
      fmt::print("tunnels open, measuring\n");
      std::fflush(stdout);
    }));
    fmt::print("kept-alive requests {}: {} in {:.1f} s, {:.0f}/s; CPU us/request (user+sys) proxy {}, upstream {}\n",
               direct_only ? "direct" : "through the signer", side.total.count, side.total.seconds, side.rate(),
               side.cpu(side.total.proxy), side.cpu(side.total.origin));
    std::fflush(stdout);
    // Time for a wrapper's tools (callgrind_control -d) to collect before the proxy is stopped.
    if (std::getenv("TUNNEL_BENCH_PROXY_WRAPPER") || std::getenv("TUNNEL_BENCH_ORIGIN_WRAPPER")) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  } else {
    auto figure = [&](const char* name, bool keep_alive, const char* target_text) {
      Side direct_side;
      Side tunnel_side;
      std::vector<double> ratios;
      double best_direct = 0;
      double best_tunnel = 0;
      for (int round = 0; round < kRounds; ++round) {
        const Counted d = run(direct, connections, seconds / kRounds, keep_alive, origin_pid, proxy_pid);
        const Counted t = run(proxied, connections, seconds / kRounds, keep_alive, origin_pid, proxy_pid);
        direct_side.add(d);
        tunnel_side.add(t);
        ratios.push_back(t.rate() / d.rate());
        best_direct = std::max(best_direct, d.rate());
        best_tunnel = std::max(best_tunnel, t.rate());
      }
      std::sort(ratios.begin(), ratios.end());
      // With an even count the two middle ratios are averaged.
      const double median = (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
      fmt::print("  {}: direct TLS {:.0f}/s, through the signer {:.0f}/s, ratio {:.2f} ({}; median of {} paired "
                 "rounds, {:.2f}-{:.2f}; best rounds {:.2f}; pooled {:.2f})\n",
                 name, direct_side.rate(), tunnel_side.rate(), median, target_text, ratios.size(), ratios.front(),
                 ratios.back(), best_tunnel / best_direct, tunnel_side.rate() / direct_side.rate());
      fmt::print("    CPU us per {} (user+sys): direct: upstream {}; through the signer: proxy {}, upstream {}\n",
                 keep_alive ? "request" : "connection", direct_side.cpu(direct_side.total.origin),
                 tunnel_side.cpu(tunnel_side.total.proxy), tunnel_side.cpu(tunnel_side.total.origin));
    };
    figure("new connections", false, "target >= 0.4");
    figure("kept-alive requests", true, "target >= 0.55");
  }

  SSL_CTX_free(direct_ctx);
  SSL_CTX_free(proxied_ctx);
  return 0;
}
