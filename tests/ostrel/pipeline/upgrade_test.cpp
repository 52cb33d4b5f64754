// Upgrades through the engine's reverse proxy, its real transport and a
// real upstream on loopback that switches protocols when asked for
// WebSocket: which requests pass as upgrades, and the relay after the 101.

#include "ostrel/pipeline/upgrade.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/engine.h"
#include "ostrel/serving.h"
#include "ostrel/transport/transport.h"
#include "support/client.h"

namespace sealpost::ostrel {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An upstream that serves one connection at a time: it records each
// request head; to one asking for websocket (or to any, when told to
// switch always) it answers 101 and a greeting in the same write, then
// echoes until the client's end, which it answers by closing. Any other
// request gets a plain 200 and a close.
class SwitchingUpstream {
 public:
  SwitchingUpstream() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SwitchingUpstream() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  std::atomic<bool> switch_always{false};
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

  static constexpr std::string_view kGreeting = "greeting from upstream";

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string bytes;
      char buffer[4096];
      while (bytes.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t end = bytes.find("\r\n\r\n");
      const std::string head = bytes.substr(0, end == std::string::npos ? bytes.size() : end + 4);
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      if (switch_always || Lower(head).find("\r\nupgrade: websocket\r\n") != std::string::npos) {
        Send(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Keep-Alive: timeout=5\r\n\r\n" + std::string(kGreeting));
        // What came behind the head, then everything after it, goes back.
        Send(fd, bytes.substr(head.size()));
        for (;;) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          Send(fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
      } else {
        Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
      }
      ::close(fd);
    }
  }
  static void Send(int fd, const std::string& bytes) {
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
};

// The reverse proxy in front of the upstream, with its real transport.
struct Proxy {
  explicit Proxy(int upstream_port, std::chrono::nanoseconds tunnel_idle = {}) : server(NewReverseProxyHttpServer()) {
    server->Tr = transport::NewDefaultTransport();
    server->TunnelIdleTimeout = tunnel_idle;
    server->OnRequest().DoFunc([upstream_port](const RequestPtr& r, ProxyCtx&) {
      r->url.scheme = "http";
      r->url.host = "127.0.0.1:" + std::to_string(upstream_port);
      return ReqResult{r, nullptr};
    });
    serving = std::make_unique<Serving>(server);
  }
  ProxyHttpServerPtr server;
  std::unique_ptr<Serving> serving;
};

constexpr std::string_view kWebSocketFields =
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Only an HTTP/1.1 request without a body that asks for allowed protocols
// alone passes as an upgrade; any other loses its Upgrade and the fields
// its Connection names, and is served as plain HTTP.
TEST(Upgrade, OnlyAllowedUpgradesPassAsUpgrades) {
  struct Case {
    std::string name;
    std::string head;
    bool passes;
  };
  const std::string ws = std::string(kWebSocketFields);
  const std::vector<Case> cases = {
      {"websocket", "GET /c HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n" + ws, true},
      {"any letter case", "GET /c HTTP/1.1\r\nHost: a\r\nConnection: UPGRADE\r\nUpgrade: WebSocket\r\n" + ws, true},
      {"h2c", "GET /c HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
              "HTTP2-Settings: AAMAAABkAAQAAP__\r\n", false},
      {"websocket offered beside h2c", "GET /c HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket, h2c\r\n" + ws,
       false},
      {"Upgrade not named by Connection", "GET /c HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n" + ws, false},
      {"HTTP/1.0", "GET /c HTTP/1.0\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + ws, false},
      {"with a body", "POST /c HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 2\r\n" +
                          ws + "\r\nhi", false},
  };
  SwitchingUpstream upstream;
  Proxy proxy(upstream.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawConn conn(proxy.serving->Port());
    const bool has_body = c.head.find("Content-Length") != std::string::npos;
    conn.Send(has_body ? c.head : c.head + "\r\n");
    if (c.passes) {
      const std::string got = conn.ReadExactly(std::string("HTTP/1.1 101 Switching Protocols\r\n").size());
      EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n");
    } else {
      const auto answer = conn.Read();
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "plain");
    }
    conn.Close();
    const std::string head = Lower(upstream.heads().back());
    EXPECT_EQ(head.find("\r\nupgrade: websocket\r\n") != std::string::npos, c.passes) << head;
    EXPECT_EQ(head.find("\r\nconnection: upgrade\r\n") != std::string::npos, c.passes) << head;
    EXPECT_EQ(head.find("h2c"), std::string::npos) << head;
    EXPECT_EQ(head.find("http2-settings"), std::string::npos) << head;
    EXPECT_EQ(head.find("sec-websocket-key") == std::string::npos, c.name == "h2c") << head;
  }
  EXPECT_EQ(proxy.server->Upgrades->accepted.load(), 2);
  // An Upgrade that Connection does not name asked for nothing.
  EXPECT_EQ(proxy.server->Upgrades->refused.load(), 4);
}

// After the 101 the bytes each side sent past its head come first, then
// the relay carries both ways; the client's end is passed on as a
// half-close, and the upstream's close that answers it ends the client's
// connection. The 101 keeps only the fields that name the switch.
TEST(Upgrade, TheSwitchedConnectionRelaysBothWaysToItsEnd) {
  SwitchingUpstream upstream;
  Proxy proxy(upstream.port());
  support::RawConn conn(proxy.serving->Port());
  conn.Send("GET /chat HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
            std::string(kWebSocketFields) + "\r\nearly from the client");
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(conn.ReadExactly(head.size()), head);
  EXPECT_EQ(conn.ReadExactly(SwitchingUpstream::kGreeting.size()), SwitchingUpstream::kGreeting);
  EXPECT_EQ(conn.ReadExactly(21), "early from the client");
  conn.Send("later");
  EXPECT_EQ(conn.ReadExactly(5), "later");
  EXPECT_EQ(proxy.server->Upgrades->open.load(), 1);
  conn.ShutdownWrite();
  EXPECT_EQ(conn.ReadToClose(), "");
  EXPECT_EQ(proxy.server->Upgrades->accepted.load(), 1);
}

// A 101 to a request that did not ask for an upgrade is the upstream's
// fault: the client gets 502 and no switched connection.
TEST(Upgrade, AnUnaskedSwitchIsABadGateway) {
  SwitchingUpstream upstream;
  upstream.switch_always = true;
  Proxy proxy(upstream.port());
  support::RawConn conn(proxy.serving->Port());
  conn.Send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto answer = conn.Read();
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, "sealpost: the upstream switched protocols unasked\n");
}

// A switched connection silent for the tunnel idle limit is closed at
// both ends.
TEST(Upgrade, ASilentSwitchedConnectionIsClosed) {
  SwitchingUpstream upstream;
  Proxy proxy(upstream.port(), std::chrono::milliseconds(200));
  support::RawConn conn(proxy.serving->Port());
  conn.Send("GET /chat HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
            std::string(kWebSocketFields) + "\r\n");
  const std::string all = conn.ReadToClose();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 101 ")) << all;
  EXPECT_TRUE(all.ends_with(SwitchingUpstream::kGreeting)) << all;
}

}  // namespace
}  // namespace sealpost::ostrel
