#pragma once
// Starts the proxies that the configuration enables, each in a task of its
// own, and returns at once with the process's stop group and abort channel.
//
//   auto running = RunProxies(cfg);
//   running.abort->Receive();          // a proxy could not start
//   running.group->Stop().Wait();

#include <memory>

#include "config/config.h"
#include "sealpost/abort.h"
#include "stop/group.h"

namespace sealpost {

struct Running {
  std::shared_ptr<stop::Group> group;
  std::shared_ptr<AbortChannel> abort;
};

Running RunProxies(const config::Config& cfg);

// The start-up task of each proxy: creates its handler and its proxy, starts
// serving and registers its stop entry; every failure goes to abort.
void StartForwardProxy(config::SignerProxyConfig fpConfig, std::shared_ptr<stop::Group> stopper,
                       std::shared_ptr<AbortChannel> abort);
void StartReverseProxy(config::VerifierProxyConfig rpConfig, std::shared_ptr<stop::Group> stopper,
                       std::shared_ptr<AbortChannel> abort);

}  // namespace sealpost
