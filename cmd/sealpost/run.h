#pragma once
// The main loop: start the proxies, wait for a stop signal (interrupt or
// terminate) or the first failure on the abort channel, stop everything
// through the stop group and wait until it has stopped. Once the group is
// stopping the two signals have their former handling again, so a second
// one ends the process at once.
//
//   return cmd::Run(cfg, RunProxies);   // returns once everything has stopped

#include <functional>

#include "config/config.h"
#include "sealpost/runproxies.h"

namespace sealpost::cmd {

// Starts the proxies and returns at once (RunProxies; a stand-in in tests).
using StartProxies = std::function<Running(const config::Config&)>;

// The process's exit status: 0 after a stop signal (or with no proxy
// enabled), 1 after a proxy failed.
int Run(const config::Config& cfg, const StartProxies& start);

}  // namespace sealpost::cmd
