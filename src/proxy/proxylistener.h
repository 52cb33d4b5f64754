#pragma once
// Proxy: the engine server together with its listener. Serve opens the
// listener (TCP, TCP with TLS, or "unix:" + a socket path) and blocks until
// Stop has finished the graceful stop.
//
//   auto proxy = proxy::NewReverseProxy(hook);
//   std::thread serving([&] { auto done = (*proxy)->Serve("127.0.0.1:8080", "", "", 5s); });
//   (*proxy)->Stop().Wait();

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "error/error.h"
#include "ostrel/listener/servedlistener.h"
#include "ostrel/pipeline/server.h"
#include "proxy/handler.h"
#include "stop/done.h"
#include "stop/stoppable.h"

namespace sealpost::proxy {

class ProxyListener : public stop::Stoppable {
 public:
  // limits: those the listener applies to its clients.
  explicit ProxyListener(ostrel::ProxyHttpServerPtr server, const config::ProxyLimits& limits = {});
  ~ProxyListener() override;

  // The engine server: hooks, Tr and Verbose are reached through it. Valid
  // until Adopt replaces it (set-up code only).
  ostrel::ProxyHttpServer& server() const { return *engine_->load(); }
  ostrel::ProxyHttpServer* operator->() const { return engine_->load().get(); }

  // Serves until stopped; an error when the listener cannot be opened or
  // serving failed otherwise. Called once per ProxyListener.
  Status Serve(const std::string& listenAddr, const std::string& crtFile, const std::string& keyFile,
               std::chrono::nanoseconds shutdownTimeout);

  // Closed once the listener is open, or once Serve has returned without
  // opening it.
  stop::Done Ready() const { return served_.Ready(); }
  // The bound listen address while serving ("127.0.0.1:41234" for port 0,
  // or the socket path), else "".
  std::string Address() { return served_.Address(); }
  // The client connections being served, 0 when not serving.
  std::size_t OpenConnections() { return served_.OpenConnections(); }
  // What became of the requests that asked to switch protocols.
  std::shared_ptr<ostrel::UpgradeCounts> Upgrades() const;

  // While serving, for a reload that keeps the listener: every request read
  // from now on goes to fresh's engine server (its hooks, transport and
  // limits on upstream answers); requests under way finish with the one they
  // started with.
  void Adopt(const ProxyListener& fresh);
  // While serving: the TLS certificate and key for the handshakes from now on
  // (both empty: plain), read from the files now; open connections keep
  // theirs. Fails, changing nothing, when a file cannot be used.
  Status SetTls(const std::string& crtFile, const std::string& keyFile);

  // Graceful stop: the returned signal closes once Serve has returned.
  // AlreadyDone when not serving.
  stop::Done Stop() override;

 private:
  // The engine server the listener hands each request to.
  const std::shared_ptr<std::atomic<ostrel::ProxyHttpServerPtr>> engine_;
  const config::ProxyLimits limits_;
  // Set before the listener serves, read by SetTls while it does.
  std::atomic<bool> unixSocket_ = false;
  ostrel::ServedListener served_;
};
using ProxyListenerPtr = std::shared_ptr<ProxyListener>;

// Whether Serve could open a listener on listenAddr with this certificate
// and key (both empty: plain) right now: the files' and the address's checks,
// without the listener.
Status CheckServerTls(const std::string& listenAddr, const std::string& crtFile, const std::string& keyFile);

// The verifier's reverse proxy: every request goes through proxyHandler.
// limits: the listener's and those on the upstream's answers. Fails only
// when the system trust store cannot be loaded.
// allowedUpgrades: the protocols a request may switch to (pipeline/upgrade.h).
Result<ProxyListenerPtr> NewReverseProxy(Handler proxyHandler, const config::ProxyLimits& limits = {},
                                         std::vector<std::string> allowedUpgrades = {"websocket"});

}  // namespace sealpost::proxy
