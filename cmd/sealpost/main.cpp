#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "allocator/idletrim.h"
#include "builtin/builtin.h"
#include "capture/capture.h"
#include "cmd/sealpost/eventbackend.h"
#include "cmd/sealpost/flags.h"
#include "cmd/sealpost/run.h"
#include "config/config.h"
#include "config/unknownkeys.h"
#include "key/packagelogger.h"
#include "log/logger.h"
#include "sealpost/runproxies.h"

namespace {

void PrintUsage(const std::string& invocation) {
  std::fputs(sealpost::cmd::Usage(invocation).c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sealpost;
  capture::Setup();
  key::RegisterPackageLogger();
  builtin::RegisterBuiltinComponents();

  const std::string invocation = argc > 0 ? argv[0] : "sealpost";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto flags = cmd::ParseFlags(args);
  if (!flags) {
    if (!flags.error().message.empty()) std::fprintf(stderr, "%s\n", flags.error().message.c_str());
    PrintUsage(invocation);
    return 2;
  }
  if (flags->version) {
    std::puts("sealpost " SEALPOST_VERSION);
    return 0;
  }
  // The built-in defaults alone never run: both proxies need keys, and the
  // verifier an upstream.
  if (flags->config.empty()) {
    std::fputs("no configuration file given: use -config FILE\n", stderr);
    PrintUsage(invocation);
    return 2;
  }

  // The level is set before loading, so that it governs the warnings about
  // unknown keys; a bad level is still reported after a bad file.
  auto level = log::ParseLevel(flags->log_level);
  if (level) log::SetLevel(*level);
  config::SetUnknownKeyPolicy({.strict = flags->strict_config});
  auto cfg = config::Load(flags->config);
  if (!cfg) log::Fatalf("Failed to load configuration: {}", cfg.error().message());
  if (!level) log::Fatalf("Failed to parse the log level: {}", level.error().message());

  if (auto backend = cmd::CheckEventBackend(); !backend) log::Fatalf("{}", backend.error().message());

  allocator::StartIdleTrim();
  // A reload reads the same path, its variables expanded again.
  const int status = cmd::Run(*cfg, RunProxies, [path = flags->config] { return config::Load(path); });

  // Tasks that registered after the stop may still be running; the process
  // ends without destroying what they use, as it would on a signal.
  std::fflush(nullptr);
  std::_Exit(status);
}
