#pragma once
// Starts the proxies that the configuration enables, each in a task of its
// own, and returns at once with the process's stop group, abort channel and
// the reload that applies a configuration read again.
//
//   auto running = RunProxies(cfg);
//   running.reload(config::Load(path));   // on SIGHUP; the main loop's thread
//   running.abort->Receive();             // a proxy could not start
//   running.group->Stop().Wait();

#include <functional>
#include <memory>

#include "config/config.h"
#include "sealpost/abort.h"
#include "stop/group.h"

namespace sealpost {

struct Running {
  std::shared_ptr<stop::Group> group;
  std::shared_ptr<AbortChannel> abort;
  // Applies the configuration read again, or logs and counts why it could
  // not be read. It keeps the running configuration whole when any part of
  // the new one cannot be made (a component, a listener), and takes effect
  // without a request lost otherwise: see the README's "Reloading". One
  // call at a time; none for stand-ins that cannot reload.
  std::function<void(Result<config::Config>)> reload;
};

Running RunProxies(const config::Config& cfg);

}  // namespace sealpost
