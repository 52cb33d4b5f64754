#pragma once
// WebSocket peers for the end-to-end tests: the service of
// tests/e2e/websocket/server.py (echoes every message, records every
// request it reads), and the two clients that run a list of steps and
// report in one JSON line, Python's websockets (tests/e2e/websocket/client.py)
// and Node's ws (tests/e2e/node/websocket.mjs, through a forward proxy when
// told).
//
//   WebSocketServer service(dir, "service", {.declined = {"/gone"}});
//   auto run = RunWebSocketClient(WebSocketClient::kNode,
//                                 {.url = service.Url("/chat"), .steps = {"text:hi", "binary:1048576"}});
//   EXPECT_TRUE(run.ok()) << run.Describe();
//   EXPECT_EQ(RecordedField(service.Requests().at(0), "authorization"), "Bearer ...");
//
// Steps: "text:STRING" and "binary:N" (sent, the echo expected), "send:STRING"
// (sent, nothing awaited), "idle:SECONDS", "expect-close:SECONDS" (the peer
// closes within that long), "close". kCloseRequest sent as text makes the
// service close the WebSocket with code 1000.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace sealpost::e2e {

inline const std::string kCloseRequest = "close please";

struct WebSocketServerOptions {
  // The certificate and key files of a wss:// service.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls{};
  // A Unix socket to listen on instead of a free loopback port.
  std::optional<std::filesystem::path> socket{};
  // Paths whose upgrade is answered 404 as plain HTTP/1.1, the connection kept.
  std::vector<std::string> declined{};
};

// server.py on a reserved free port (or the Unix socket), its output in
// <name>.out and .err; ready once constructed, stopped by pid when destroyed.
class WebSocketServer {
 public:
  WebSocketServer(const TempDir& dir, const std::string& name, WebSocketServerOptions options = {});
  int port() const { return port_; }
  // "ws://127.0.0.1:PORT/path", or wss://.
  std::string Url(const std::string& path = "/") const;
  // "http://127.0.0.1:PORT", or https://: the service as a proxy's upstream.
  std::string Origin() const;
  // Every request read so far, in order: {"kind": "upgrade" | "declined" |
  // "plain", "method", "path", "fields": [[name, value], ...]}.
  std::vector<nlohmann::json> Requests() const;
  // True once at least count requests were read, within timeout.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = 20s) const;
  Process& process() { return *process_; }

 private:
  const bool tls_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A recorded request's field (its lines joined by ", ", the name compared
// in any letter case), or nullopt when no such field arrived.
std::optional<std::string> RecordedField(const nlohmann::json& request, std::string_view name);

// A raw WebSocket upgrade request for path, with extra field lines
// ("Name: value\r\n" each), for tests that write the bytes themselves.
std::string UpgradeRequest(const std::string& path, const std::string& host, const std::string& extra = "");

enum class WebSocketClient { kPython, kNode };
std::string ClientName(WebSocketClient client);

struct WebSocketCall {
  std::string url{};
  std::vector<std::string> steps{};
  std::vector<std::string> headers{};  // "Name: value", sent with the upgrade
  std::string ca{};                    // the CA file a wss:// peer is checked against
  std::string proxy{};                 // Node only: a forward proxy, "http://127.0.0.1:PORT"
  std::string connect{};               // Python only: "127.0.0.1:PORT" dialled instead of the url's
  std::string socket{};                // Python only: a Unix socket dialled instead
  int timeout_seconds = 20;          // for the handshake and each echo
};

// What a client reported: {"status": 101 (0 without an answer), "steps":
// [{"step", "ok", "error"?}], "closed_by": "peer" | "client" | null,
// "close_code", "close_reason", "error", "ok", and from Node after a
// refused handshake "body"}.
struct WebSocketResult {
  int exit = -1;  // -1 when the client had to be killed
  nlohmann::json report;  // null when no result line came
  std::string out, err;

  bool ok() const { return report.is_object() && report.value("ok", false); }
  int status() const { return report.is_object() ? report.value("status", 0) : 0; }
  // The result line and the client's error output, for a failure message.
  std::string Describe() const;
};

// A client running in the background, for tests that act while its
// WebSocket is open (wait on the service's Requests() to know it is).
class WebSocketClientRun {
 public:
  WebSocketClientRun(const TempDir& dir, const std::string& name, WebSocketClient client, const WebSocketCall& call);
  // Waits for the client to end (killed after timeout) and reads its result.
  WebSocketResult Wait(std::chrono::milliseconds timeout = 90s);

 private:
  Process process_;
};

// Runs a client to its end.
WebSocketResult RunWebSocketClient(WebSocketClient client, const WebSocketCall& call,
                                   std::chrono::milliseconds timeout = 90s);

}  // namespace sealpost::e2e
