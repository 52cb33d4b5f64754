#include "capture/logger.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace sealpost::capture {
namespace {

struct State {
  std::mutex mutex;
  FormatterPtr formatter;
  LogLevel level = LogLevel::Info;  // of package loggers made from now on
  std::map<std::string, std::map<std::string, std::unique_ptr<PackageLogger>, std::less<>>, std::less<>> repositories;
};

State& state() {
  static State* const instance = new State();  // never destroyed: threads may log at exit
  return *instance;
}

}  // namespace

PackageLogger::PackageLogger(std::string package, LogLevel level)
    : package_(std::move(package)), level_(static_cast<int>(level)) {}

void PackageLogger::Log(LogLevel level, std::span<const Value> values, std::source_location where) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (Enabled(level) && s.formatter) s.formatter->Format(package_, level, where, values);
}

PackageLogger& NewPackageLogger(std::string_view repository, std::string_view package) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto repo = s.repositories.find(repository);
  if (repo == s.repositories.end()) repo = s.repositories.try_emplace(std::string(repository)).first;
  auto& packages = repo->second;
  auto found = packages.find(package);
  if (found == packages.end()) {
    found = packages.emplace(std::string(package), std::make_unique<PackageLogger>(std::string(package), s.level)).first;
  }
  return *found->second;
}

void SetGlobalLogLevel(LogLevel level) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.level = level;
  for (auto& [repository, packages] : s.repositories) {
    for (auto& [package, logger] : packages) logger->SetLevel(level);
  }
}

void SetFormatter(FormatterPtr formatter) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.formatter = std::move(formatter);
}

}  // namespace sealpost::capture
