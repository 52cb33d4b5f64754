#include "sealpost/runproxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "admin/server.h"
#include "jwt/signer/signer.h"
#include "jwt/verifier/verifier.h"
#include "log/logger.h"
#include "metrics/process.h"
#include "metrics/registry.h"
#include "proxy/newproxy.h"
#include "proxy/proxy.h"
#include "sealpost/measure.h"
#include "url/url.h"

namespace sealpost {
namespace {

using HandlerPtr = std::shared_ptr<jwt::handler::StoppableProxyHandler>;
using ProxyPtr = std::shared_ptr<proxy::Proxy>;

// The stop entry of a started proxy: the listener first (its open requests
// finish or are cut off within the shutdown timeout), then the components
// behind the handler, which those requests may still have been using.
stop::StopperFunc proxyStopper(ProxyPtr proxy, HandlerPtr handler) {
  return [proxy = std::move(proxy), handler = std::move(handler)]() -> std::optional<stop::Done> {
    stop::Done done;
    std::thread([proxy, handler, done] {
      proxy->Stop().Wait();
      handler->Stop().Wait();
      done.Close();
    }).detach();
    return done;
  };
}

// The group only borrows what it stops; this entry keeps the handler alive.
stop::StopperFunc handlerStopper(HandlerPtr handler) {
  return [handler = std::move(handler)]() -> std::optional<stop::Done> { return handler->Stop(); };
}

// Whether a listen address takes connections from this host only: a Unix
// socket, a loopback IP or localhost. An empty host means every interface.
bool ThisHostOnly(std::string_view listenAddr) {
  if (listenAddr.starts_with("unix:")) return true;
  const std::string host(url::SplitAuthority(listenAddr).host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Starts the serving task and returns at once. The starting line is written
// before the listener opens, so it shows also when opening fails.
void startProxy(std::shared_ptr<AbortChannel> abort, std::string listenAddr, std::string crtFile,
                std::string keyFile, config::Duration shutdownTimeout, std::string proxyName,
                ProxyPtr proxy) {
  std::thread([abort = std::move(abort), listenAddr = std::move(listenAddr),
               crtFile = std::move(crtFile), keyFile = std::move(keyFile), shutdownTimeout,
               proxyName = std::move(proxyName), proxy = std::move(proxy)] {
    log::Infof("Starting {} proxy (Listening on '{}')", proxyName, listenAddr);
    if (auto served = proxy->Serve(listenAddr, crtFile, keyFile, shutdownTimeout); !served) {
      abort->Send(Errorf("Failed to start {} proxy: {}", proxyName, served.error().message()));
    }
  }).detach();
}

// The hook as the proxy gets it: measured while the metrics are exposed.
proxy::Handler hookOf(const HandlerPtr& handler, const std::string& proxyName) {
  return metrics::Enabled() ? Measured(handler->Handler, proxyName) : handler->Handler;
}

void watchStarted(const std::shared_ptr<ProxyWatch>& watch, const ProxyPtr& proxy, const HandlerPtr& handler,
                  const std::string& proxyName) {
  if (!watch) return;
  if (metrics::Enabled()) MeasureResponses(proxy->server(), proxyName);
  std::lock_guard lock(watch->mutex);
  watch->proxy = proxy;
  watch->handler = handler;
}

// The admin listener's view of one enabled proxy: open connections, and
// whether it is ready (listening, and for a signer, holding a key).
std::vector<metrics::Registration> watchProxy(admin::Readiness& readiness, std::shared_ptr<ProxyWatch> watch,
                                              const std::string& proxyName) {
  readiness.Add([watch, proxyName]() -> std::optional<std::string> {
    std::lock_guard lock(watch->mutex);
    if (!watch->proxy || watch->proxy->Address().empty()) return proxyName + " proxy is not listening";
    if (watch->handler->Ready) {
      if (auto ready = watch->handler->Ready(); !ready) {
        return fmt::format("{} proxy has no active key: {}", proxyName, ready.error().message());
      }
    }
    return std::nullopt;
  });
  std::vector<metrics::Registration> registered;
  registered.push_back(metrics::Default().NewGaugeFunc(
      "sealpost_open_connections", "Client connections the proxy is serving.", {{"proxy", proxyName}}, [watch] {
        std::lock_guard lock(watch->mutex);
        return watch->proxy ? static_cast<double>(watch->proxy->OpenConnections()) : 0.0;
      }));
  return registered;
}

// Starts the admin listener in a task of its own; its stop entry also ends
// the series it registered.
void startAdmin(const config::AdminConfig& cfg, const Running& running, std::shared_ptr<admin::Readiness> readiness,
                std::vector<metrics::Registration> registered) {
  const std::string& listenAddr = cfg.listen_addr;
  if (!ThisHostOnly(listenAddr)) {
    log::Warnf("The admin listener is to listen on '{}', beyond this host: anyone who can reach it can read the "
               "metrics and hold its connections",
               listenAddr);
  }
  auto server = std::make_shared<admin::Server>(metrics::Default(), readiness, cfg);
  std::thread([abort = running.abort, listenAddr, server] {
    log::Infof("Starting admin listener (Listening on '{}')", listenAddr);
    if (auto served = server->Serve(listenAddr); !served) {
      abort->Send(Errorf("Failed to start admin listener: {}", served.error().message()));
    }
  }).detach();
  auto kept = std::make_shared<std::vector<metrics::Registration>>(std::move(registered));
  running.group->AddFunc([server, kept]() -> std::optional<stop::Done> { return server->Stop(); });
}

}  // namespace

void StartForwardProxy(config::SignerProxyConfig fpConfig, std::shared_ptr<stop::Group> stopper,
                       std::shared_ptr<AbortChannel> abort, std::shared_ptr<ProxyWatch> watch) {
  if (!ThisHostOnly(fpConfig.listen_addr)) {
    log::Warnf("The forward proxy is to listen on '{}', beyond this host: anyone who can reach it can have "
               "requests signed as '{}'",
               fpConfig.listen_addr, fpConfig.signer.params.issuer);
  }
  auto created = jwt::signer::NewJWTSignerHandler(fpConfig.signer);
  if (!created) {
    abort->Send(Errorf("Failed to create JWT signer: {}", created.error().message()));
    return;
  }
  HandlerPtr handler = std::move(*created);
  auto forward = proxy::NewProxy(hookOf(handler, "signer"), fpConfig.ca_key_file, fpConfig.ca_crt_file,
                                 fpConfig.trusted_certificates, fpConfig.limits);
  if (!forward) {
    stopper->AddFunc(handlerStopper(handler));
    abort->Send(Errorf("Failed to create forward proxy: {}", forward.error().message()));
    return;
  }
  ProxyPtr started = std::move(*forward);
  watchStarted(watch, started, handler, "signer");
  // The signer never terminates TLS on its own listener.
  startProxy(abort, fpConfig.listen_addr, "", "", fpConfig.shutdown_timeout, "forward", started);
  stopper->AddFunc(proxyStopper(started, handler));
}

void StartReverseProxy(config::VerifierProxyConfig rpConfig, std::shared_ptr<stop::Group> stopper,
                       std::shared_ptr<AbortChannel> abort, std::shared_ptr<ProxyWatch> watch) {
  auto created = jwt::verifier::NewJWTVerifierHandler(rpConfig.verifier, jwt::handler::SystemClock(), rpConfig.limits);
  if (!created) {
    abort->Send(Errorf("Failed to create JWT verifier: {}", created.error().message()));
    return;
  }
  HandlerPtr handler = std::move(*created);
  auto reverse = proxy::NewReverseProxy(hookOf(handler, "verifier"), rpConfig.limits);
  if (!reverse) {
    stopper->AddFunc(handlerStopper(handler));
    abort->Send(Errorf("Failed to create reverse proxy: {}", reverse.error().message()));
    return;
  }
  ProxyPtr started = std::move(*reverse);
  watchStarted(watch, started, handler, "verifier");
  // TLS needs both files; one alone is more likely a slip than a choice.
  if (rpConfig.crt_file.empty() != rpConfig.key_file.empty()) {
    log::Warnf("The reverse proxy serves without TLS: {} is set but {} is missing",
               rpConfig.crt_file.empty() ? "key_file" : "crt_file", rpConfig.crt_file.empty() ? "crt_file" : "key_file");
  }
  startProxy(abort, rpConfig.listen_addr, rpConfig.crt_file, rpConfig.key_file,
             rpConfig.shutdown_timeout, "reverse", started);
  stopper->AddFunc(proxyStopper(started, handler));
}

Running RunProxies(const config::Config& cfg) {
  Running running{std::make_shared<stop::Group>(), std::make_shared<AbortChannel>()};
  // Without an admin listener nothing is measured and nothing is watched.
  const bool admin = !cfg.admin.listen_addr.empty();
  metrics::SetEnabled(admin);
  std::shared_ptr<ProxyWatch> signerWatch, verifierWatch;
  if (admin) {
    auto readiness = std::make_shared<admin::Readiness>();
    std::vector<metrics::Registration> registered = metrics::RegisterProcessMetrics(metrics::Default());
    auto watchIt = [&](bool enabled, std::shared_ptr<ProxyWatch>& watch, const std::string& proxyName) {
      if (!enabled) return;
      watch = std::make_shared<ProxyWatch>();
      for (auto& one : watchProxy(*readiness, watch, proxyName)) registered.push_back(std::move(one));
    };
    watchIt(cfg.signer_proxy.enabled, signerWatch, "signer");
    watchIt(cfg.verifier_proxy.enabled, verifierWatch, "verifier");
    startAdmin(cfg.admin, running, std::move(readiness), std::move(registered));
  }
  if (cfg.signer_proxy.enabled) {
    std::thread(StartForwardProxy, cfg.signer_proxy, running.group, running.abort, signerWatch).detach();
  }
  if (cfg.verifier_proxy.enabled) {
    std::thread(StartReverseProxy, cfg.verifier_proxy, running.group, running.abort, verifierWatch).detach();
  }
  return running;
}

}  // namespace sealpost
