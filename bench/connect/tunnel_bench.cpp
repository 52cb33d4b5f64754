// Tunnels through the signer-style forward proxy against direct TLS to the
// same upstream, from the same load generator in one run:
//   1. new tunnels per second (CONNECT, TLS handshake with the minted and
//      cached certificate, one request) / new direct TLS connections per
//      second (handshake, one request)                      target >= 0.4
//   2. requests per second on kept-alive intercepted tunnels / on kept-alive
//      direct TLS connections                               target >= 0.5
// Run from the release build: build/release/bench/connect/connect_tunnel_bench [seconds] [clients]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "log/logger.h"
#include "ostrel/httpserver.h"
#include "ostrel/server.h"
#include "proxy/newproxy.h"
#include "support/tempdir.h"
#include "support/testca.h"

using namespace sealpost;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBody = "bench-ok";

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

// Runs `clients` threads for `seconds`; each loop is one new connection with
// one request (keep_alive false) or one more request on its own connection.
double rate(const Target& target, int clients, double seconds, bool keep_alive) {
  std::atomic<long> done = 0;
  std::atomic<long> failed = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client kept;
      if (keep_alive && !kept.Open(target.ctx, target.port, target.tunnel)) {
        ++failed;
        return;
      }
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
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) fmt::print(stderr, "  ({} failed exchanges)\n", failed.load());
  return static_cast<double>(done.load()) / elapsed;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  log::SetLevel(log::Level::Warning);
  // Engine threads (default: one per core); the load generator's threads
  // compete for the same cores.
  if (argc > 4) ostrel::SetEngineThreads(std::atoi(argv[4]));
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");

  auto proxy_ca = testsupport::TestCA::Make("Bench interception CA");
  auto origin_ca = testsupport::TestCA::Make("Bench origin CA");
  auto origin_identity = origin_ca.Issue({"127.0.0.1"});
  support::TempDir dir;
  const auto ca_crt = dir.Write("ca.crt", proxy_ca.cert_pem());
  const auto ca_key = dir.Write("ca.key", proxy_ca.key_pem());
  const auto origin_root = dir.Write("origin.crt", origin_ca.cert_pem());

  // The upstream: the engine's own HTTP server over TLS, answering at once.
  auto origin_tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  origin_tls->use_certificate_chain(boost::asio::buffer(origin_identity.cert_pem));
  origin_tls->use_private_key(boost::asio::buffer(origin_identity.key_pem), boost::asio::ssl::context::pem);
  auto origin = ostrel::HttpServer::Listen("127.0.0.1:0", origin_tls,
                                           [](ostrel::ResponseWriter& w, ostrel::RequestPtr) -> boost::asio::awaitable<void> {
                                             w.header().Set("Content-Type", "text/plain");
                                             (void)co_await w.Write(kBody);
                                           });
  if (!origin) {
    fmt::print(stderr, "{}\n", origin.error().message());
    return 1;
  }
  std::thread origin_thread([&] { (void)(*origin)->Serve(); });

  // The signer-style proxy: a hook that adds a header, interception under the CA.
  auto proxy = proxy::NewProxy(
      [](const ostrel::RequestPtr& r, ostrel::ProxyCtx&) {
        r->header.Add("X-Signed", "bench");
        return ostrel::ReqResult{r, nullptr};
      },
      ca_key, ca_crt, {origin_root});
  if (!proxy) {
    fmt::print(stderr, "{}\n", proxy.error().message());
    return 1;
  }
  auto listener = ostrel::HttpServer::Listen("127.0.0.1:0", nullptr,
                                             [p = *proxy](ostrel::ResponseWriter& w, ostrel::RequestPtr r) {
                                               return p->server().ServeHTTP(w, std::move(r));
                                             });
  std::thread proxy_thread([&] { (void)(*listener)->Serve(); });

  const int origin_port = portOf((*origin)->Address());
  const std::string tunnel_target = fmt::format("127.0.0.1:{}", origin_port);
  SSL_CTX* direct_ctx = clientContext(origin_ca.cert_pem());
  SSL_CTX* proxied_ctx = clientContext(proxy_ca.cert_pem());
  const Target direct{direct_ctx, origin_port, nullptr, kBody};
  const Target proxied{proxied_ctx, portOf((*listener)->Address()), &tunnel_target, "0\r\n\r\n"};

  // Warm up: the host certificate is minted and cached, upstream connections pooled.
  rate(proxied, clients, 0.5, false);
  rate(direct, clients, 0.5, false);

  if (argc > 3 && std::string_view(argv[3]) == "kept") {  // one figure alone, for profiling
    fmt::print("kept-alive requests/s through the signer: {:.0f}\n", rate(proxied, clients, seconds, true));
  } else {
  fmt::print("connect bench: {} client threads, {:.1f} s per figure\n", clients, seconds);
  const double direct_new = rate(direct, clients, seconds, false);
  const double tunnel_new = rate(proxied, clients, seconds, false);
  fmt::print("  new connections/s: direct TLS {:.0f}, tunnels through the signer {:.0f}, ratio {:.2f} (target >= 0.4)\n",
             direct_new, tunnel_new, tunnel_new / direct_new);
  const double direct_kept = rate(direct, clients, seconds, true);
  const double tunnel_kept = rate(proxied, clients, seconds, true);
  fmt::print("  kept-alive requests/s: direct TLS {:.0f}, intercepted tunnels {:.0f}, ratio {:.2f} (target >= 0.5)\n",
             direct_kept, tunnel_kept, tunnel_kept / direct_kept);
  }

  (*listener)->Shutdown(std::chrono::seconds(1));
  (*origin)->Shutdown(std::chrono::seconds(1));
  proxy_thread.join();
  origin_thread.join();
  SSL_CTX_free(direct_ctx);
  SSL_CTX_free(proxied_ctx);
  return 0;
}
