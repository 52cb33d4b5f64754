#pragma once
// The process's levelled logger, writing to standard error.
//
//   log::Infof("Starting {} proxy (Listening on '{}')", name, addr);
//   log::Log(log::Level::Info, "Key approved", {{"keyID", id}});
//
// Entries from many threads never interleave. A fatal entry ends the process
// with status 1 whatever the level; a panic entry aborts it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.h"

namespace sealpost::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

// Accepts panic, fatal, error, warn, warning, info and debug in any letter case.
Result<Level> ParseLevel(std::string_view word);

void SetLevel(Level level);
Level GetLevel();
// True when an entry of this level is written at the current level.
bool IsEnabled(Level level);

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// Writes one entry when its level is enabled; fatal and panic entries are
// always written and then end the process.
void Log(Level level, std::string_view message, const Fields& fields = {});

[[noreturn]] void Fatal(std::string_view message, const Fields& fields = {});
[[noreturn]] void Panic(std::string_view message, const Fields& fields = {});

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Debug)) Log(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Info)) Log(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Warning)) Log(Level::Warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (IsEnabled(Level::Error)) Log(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Panic(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace sealpost::log
