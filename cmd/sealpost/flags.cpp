#include "cmd/sealpost/flags.h"

#include <optional>

#include <fmt/format.h>

#include "text/quote.h"

namespace sealpost::cmd {
namespace {

// A flag fills either a text field or, given alone or as -name=true/false,
// a switch.
struct FlagDefinition {
  std::string_view name;
  std::string_view help;
  std::string_view default_value;
  std::string Flags::*text = nullptr;
  bool Flags::*on = nullptr;
};

// In name order, which is the order the usage text lists them in.
constexpr FlagDefinition kFlags[] = {
    {"config", "Load configuration from the specified yaml file.", "", &Flags::config},
    {"log-level", "Define the logging level: panic, fatal, error, warn (or warning), info or debug.", "info",
     &Flags::log_level},
    {"strict-config", "Refuse configuration keys that no setting takes, instead of warning about them.", "",
     nullptr, &Flags::strict_config},
    {"version", "Print the version and exit.", "", nullptr, &Flags::version},
};

std::optional<bool> SwitchValue(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return std::nullopt;
}

const FlagDefinition* Find(std::string_view name) {
  for (const FlagDefinition& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

}  // namespace

std::expected<Flags, FlagError> ParseFlags(std::span<const std::string> args) {
  Flags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags ("-" is one)
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(FlagError{fmt::format("bad flag syntax: {}", arg)});
    }
    std::optional<std::string_view> value;
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const FlagDefinition* definition = Find(name);
    if (definition == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(FlagError{});
      return std::unexpected(FlagError{fmt::format("flag provided but not defined: -{}", name)});
    }
    if (definition->on != nullptr) {
      auto on = value ? SwitchValue(*value) : true;
      if (!on) {
        return std::unexpected(
            FlagError{fmt::format("invalid boolean value {} for -{}", text::Quote(*value), name)});
      }
      flags.*(definition->on) = *on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(FlagError{fmt::format("flag needs an argument: -{}", name)});
      value = args[++i];
    }
    flags.*(definition->text) = std::string(*value);
  }
  return flags;
}

std::string Usage(std::string_view invocation) {
  std::string usage = fmt::format("Usage of {}:\n", invocation);
  for (const FlagDefinition& flag : kFlags) {
    usage += fmt::format("  -{}{}\n    \t{}", flag.name, flag.text != nullptr ? " string" : "", flag.help);
    if (!flag.default_value.empty()) usage += fmt::format(" (default {})", text::Quote(flag.default_value));
    usage += '\n';
  }
  return usage;
}

}  // namespace sealpost::cmd
