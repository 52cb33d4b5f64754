#pragma once
// The per-package logging layer: package loggers, found or created by
// repository and package name, each with its own level (info unless set),
// writing through the one formatter of the process.
//
//   capture::PackageLogger& logger = capture::NewPackageLogger("sealpost", "key");
//   capture::Value values[] = {"loaded ", 2, " keys"};
//   logger.Log(capture::LogLevel::Info, values);
//
// Entries are formatted under one process-wide lock, so they never
// interleave; without a formatter nothing is written.

#include <atomic>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "capture/formatter.h"
#include "capture/level.h"
#include "capture/value.h"

namespace sealpost::capture {

class PackageLogger {
 public:
  explicit PackageLogger(std::string package, LogLevel level);
  PackageLogger(const PackageLogger&) = delete;
  PackageLogger& operator=(const PackageLogger&) = delete;

  const std::string& package() const { return package_; }
  LogLevel level() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

  // True when an entry of this level would be written (critical always is).
  bool Enabled(LogLevel level) const { return level == LogLevel::Critical || level <= this->level(); }

  // Writes one entry when the level is enabled and a formatter is set.
  void Log(LogLevel level, std::span<const Value> values,
           std::source_location where = std::source_location::current());

 private:
  const std::string package_;
  std::atomic<int> level_;
};

// The package logger of (repository, package), created at the level of
// SetGlobalLogLevel (info until then) on first use; it lives as long as the
// process.
PackageLogger& NewPackageLogger(std::string_view repository, std::string_view package);

// Sets the level of every package logger made so far and of those made later.
void SetGlobalLogLevel(LogLevel level);

// Replaces the process's formatter (none: entries are dropped).
void SetFormatter(FormatterPtr formatter);

}  // namespace sealpost::capture
