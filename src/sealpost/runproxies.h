#pragma once
// Starts the proxies that the configuration enables, each in a task of its
// own, and returns at once with the process's stop group and abort channel.
//
//   auto running = RunProxies(cfg);
//   running.abort->Receive();          // a proxy could not start
//   running.group->Stop().Wait();

#include <memory>
#include <mutex>

#include "config/config.h"
#include "jwt/handler/handler.h"
#include "proxy/proxy.h"
#include "sealpost/abort.h"
#include "stop/group.h"

namespace sealpost {

struct Running {
  std::shared_ptr<stop::Group> group;
  std::shared_ptr<AbortChannel> abort;
};

Running RunProxies(const config::Config& cfg);

// What the admin listener reads of one proxy, filled in by its start-up
// task once the proxy and its handler are made.
struct ProxyWatch {
  std::mutex mutex;  // guards what follows
  std::shared_ptr<proxy::Proxy> proxy;
  std::shared_ptr<jwt::handler::StoppableProxyHandler> handler;
};

// The start-up task of each proxy: creates its handler and its proxy, starts
// serving and registers its stop entry; every failure goes to abort. watch
// (none without an admin listener) is told the proxy once it is made.
void StartForwardProxy(config::SignerProxyConfig fpConfig, std::shared_ptr<stop::Group> stopper,
                       std::shared_ptr<AbortChannel> abort, std::shared_ptr<ProxyWatch> watch = nullptr);
void StartReverseProxy(config::VerifierProxyConfig rpConfig, std::shared_ptr<stop::Group> stopper,
                       std::shared_ptr<AbortChannel> abort, std::shared_ptr<ProxyWatch> watch = nullptr);

}  // namespace sealpost
