#include "websocket.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "fixtures.h"

namespace sealpost::e2e {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> ServerArgs(int port, const WebSocketServerOptions& options) {
  std::vector<std::string> argv = {kPython, SourcePath("tests/e2e/websocket/server.py").string()};
  if (options.socket) {
    argv.insert(argv.end(), {"--unix", options.socket->string()});
  } else {
    argv.insert(argv.end(), {"--port", std::to_string(port)});
  }
  if (options.tls) argv.insert(argv.end(), {"--tls", options.tls->first.string(), options.tls->second.string()});
  for (const auto& path : options.declined) argv.insert(argv.end(), {"--decline", path});
  return argv;
}

std::vector<std::string> ClientArgs(WebSocketClient client, const WebSocketCall& call) {
  std::vector<std::string> argv;
  if (client == WebSocketClient::kPython) {
    argv = {kPython, SourcePath("tests/e2e/websocket/client.py").string(), call.url};
    if (!call.connect.empty()) argv.insert(argv.end(), {"--connect", call.connect});
    if (!call.socket.empty()) argv.insert(argv.end(), {"--unix", call.socket});
    if (!call.proxy.empty()) throw std::invalid_argument("the Python WebSocket client takes no forward proxy");
  } else {
    argv = {"node", SourcePath("tests/e2e/node/websocket.mjs").string(), call.url};
    if (!call.proxy.empty()) argv.insert(argv.end(), {"--proxy", call.proxy});
    if (!call.connect.empty() || !call.socket.empty()) {
      throw std::invalid_argument("the Node WebSocket client dials the url or its proxy only");
    }
  }
  if (!call.ca.empty()) argv.insert(argv.end(), {"--ca", call.ca});
  for (const auto& header : call.headers) argv.insert(argv.end(), {"--header", header});
  argv.insert(argv.end(), {"--timeout", std::to_string(call.timeout_seconds)});
  argv.insert(argv.end(), call.steps.begin(), call.steps.end());
  return argv;
}

// The last line of out that is a JSON object, or null.
json LastReport(const std::string& out) {
  json report;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with('{')) continue;
    report = json::parse(line, nullptr, false);
    if (report.is_discarded()) report = nullptr;
  }
  return report;
}

}  // namespace

WebSocketServer::WebSocketServer(const TempDir& dir, const std::string& name, WebSocketServerOptions options)
    : tls_(options.tls.has_value()), port_(options.socket ? 0 : FreePort()) {
  process_ = std::make_unique<Process>(ServerArgs(port_, options), dir / (name + ".out"), dir / (name + ".err"));
  const bool up = WaitUntil([&] {
    return !process_->Running() || process_->Stdout().find("listening on") != std::string::npos;
  });
  if (!up || !process_->Running()) {
    throw std::runtime_error(fmt::format("WebSocket service {} did not start: {}", name, process_->Stderr()));
  }
}

std::string WebSocketServer::Url(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "wss" : "ws", port_, path);
}

std::string WebSocketServer::Origin() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

std::vector<json> WebSocketServer::Requests() const {
  std::vector<json> requests;
  std::istringstream lines(process_->Stdout());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('{')) requests.push_back(json::parse(line, nullptr, false));
  }
  return requests;
}

bool WebSocketServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Requests().size() >= count; }, timeout);
}

std::optional<std::string> RecordedField(const json& request, std::string_view name) {
  const auto lower = [](std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  std::optional<std::string> value;
  for (const auto& field : request.value("fields", json::array())) {
    if (lower(field.at(0).get<std::string>()) != lower(std::string(name))) continue;
    value = value ? *value + ", " + field.at(1).get<std::string>() : field.at(1).get<std::string>();
  }
  return value;
}

std::string UpgradeRequest(const std::string& path, const std::string& host, const std::string& extra) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{}\r\n",
      path, host, extra);
}

std::string ClientName(WebSocketClient client) {
  return client == WebSocketClient::kPython ? "Python websockets" : "Node ws";
}

std::string WebSocketResult::Describe() const {
  return fmt::format("exit {}; result: {}\nstderr: {}", exit, report.is_null() ? out : report.dump(), err);
}

WebSocketClientRun::WebSocketClientRun(const TempDir& dir, const std::string& name, WebSocketClient client,
                                       const WebSocketCall& call)
    : process_(ClientArgs(client, call), dir / (name + ".out"), dir / (name + ".err")) {}

WebSocketResult WebSocketClientRun::Wait(std::chrono::milliseconds timeout) {
  int exit = process_.Wait(timeout);
  if (exit == -1) {
    process_.Signal(SIGKILL);
    process_.Wait(5s);
  }
  std::string out = process_.Stdout();
  json report = LastReport(out);
  return {.exit = exit, .report = std::move(report), .out = std::move(out), .err = process_.Stderr()};
}

WebSocketResult RunWebSocketClient(WebSocketClient client, const WebSocketCall& call,
                                   std::chrono::milliseconds timeout) {
  TempDir dir;
  return WebSocketClientRun(dir, "client", client, call).Wait(timeout);
}

}  // namespace sealpost::e2e
