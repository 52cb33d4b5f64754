#pragma once
// Serves a handler (or a ProxyHttpServer) on 127.0.0.1:0 for one test.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "ostrel/listener/listener.h"
#include "ostrel/pipeline/server.h"

namespace sealpost::ostrel {

// The engine's log lines, kept for the test to read. Tunnels may still log
// after the test is over: the logger holds the lines alive.
struct EngineLines {
  std::mutex mutex;
  std::string text;
  static LineLoggerPtr LoggerOf(const std::shared_ptr<EngineLines>& lines) {
    return std::make_shared<LineLogger>([lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->text.append(line);
    });
  }
  std::string Get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

class Serving {
 public:
  explicit Serving(HttpHandler handler, std::string address = "127.0.0.1:0") {
    auto listener = Listener::Listen(address, nullptr, std::move(handler));
    if (!listener) throw std::runtime_error(listener.error().message());
    server_ = std::move(*listener);
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  explicit Serving(const ProxyHttpServerPtr& proxy)
      : Serving([proxy](ResponseWriter& w, RequestPtr r) { return proxy->ServeHTTP(w, std::move(r)); }) {}
  ~Serving() { Stop(std::chrono::seconds(2)); }

  int Port() const { return std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1)); }
  std::string Address() const { return server_->Address(); }
  Listener& server() { return *server_; }

  void Stop(std::chrono::nanoseconds timeout) {
    if (!thread_.joinable()) return;
    server_->Shutdown(timeout);
    thread_.join();
  }
  const Status& served() const { return served_; }

 private:
  std::shared_ptr<Listener> server_;
  std::thread thread_;
  Status served_;
};

}  // namespace sealpost::ostrel
