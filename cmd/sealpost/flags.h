#pragma once
// The process's command line: flags in the single-dash style (-config x,
// -config=x, --config x; a switch alone or as -version=false), parsed up to
// "--" or the first argument that is not a flag; what follows is left alone.
//
//   auto flags = cmd::ParseFlags(args);   // args without the invocation name
//   if (!flags) { print flags.error().message, then cmd::Usage(argv[0]); exit 2 }

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sealpost::cmd {

struct Flags {
  std::string config;              // -config: the YAML file; empty for the defaults
  std::string log_level = "info";  // -log-level: the level word
  bool strict_config = false;      // -strict-config: unknown keys are fatal
  bool version = false;            // -version: print the version and exit
};

struct FlagError {
  // The parser's one-line message; empty when help was asked for (-h, -help),
  // which shows only the usage text.
  std::string message;
};

std::expected<Flags, FlagError> ParseFlags(std::span<const std::string> args);

// "Usage of <invocation>:" and one entry per flag in name order, each its
// name (and "string" for a flag that takes text) on one line and its help
// text, indented, on the next.
std::string Usage(std::string_view invocation);

}  // namespace sealpost::cmd
