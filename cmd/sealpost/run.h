#pragma once
// The main loop: start the proxies, wait for a stop signal (interrupt or
// terminate) or the first failure on the abort channel, stop everything
// through the stop group and wait until it has stopped. Once the group is
// stopping the two signals have their former handling again, so a second
// one ends the process at once. A hang-up signal before that reads the
// configuration again and reloads it; hang-ups that come during a reload
// make one more reload after it, never one alongside.
//
//   return cmd::Run(cfg, RunProxies, [&] { return config::Load(path); });

#include <functional>

#include "config/config.h"
#include "sealpost/runproxies.h"

namespace sealpost::cmd {

// Starts the proxies and returns at once (RunProxies; a stand-in in tests).
using StartProxies = std::function<Running(const config::Config&)>;

// Reads the configuration again, as at start.
using LoadConfig = std::function<Result<config::Config>()>;

// The process's exit status: 0 after a stop signal (or with no proxy
// enabled), 1 after a proxy failed. Without load (or a reload in what start
// returned) a hang-up is ignored.
int Run(const config::Config& cfg, const StartProxies& start, const LoadConfig& load = {});

}  // namespace sealpost::cmd
