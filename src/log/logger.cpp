#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace sealpost::log {
namespace {

std::atomic<int> current_level{static_cast<int>(Level::Info)};
std::mutex output_mutex;

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "unknown";
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  return !std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

void AppendValue(std::string& line, std::string_view value) {
  if (!NeedsQuoting(value)) {
    line += value;
    return;
  }
  line += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          line += fmt::format("\\x{:02x}", c);
        } else {
          line += static_cast<char>(c);
        }
    }
  }
  line += '"';
}

std::string Rfc3339Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string text(buf);
  // strftime writes the offset as +hhmm; RFC 3339 wants +hh:mm or Z.
  if (text.size() >= 5) {
    std::string offset = text.substr(text.size() - 5);
    text.resize(text.size() - 5);
    text += offset == "+0000" ? "Z" : offset.substr(0, 3) + ":" + offset.substr(3);
  }
  return text;
}

void Write(Level level, std::string_view message, const Fields& fields) {
  std::string line = "time=";
  AppendValue(line, Rfc3339Now());
  line += " level=";
  line += LevelWord(level);
  if (!message.empty()) {
    line += " msg=";
    AppendValue(line, message);
  }
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  for (const Field& field : sorted) {
    line += ' ';
    line += field.key;
    line += '=';
    AppendValue(line, field.value);
  }
  line += '\n';
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<Level> ParseLevel(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  return Failf("not a valid log level: \"{}\"", word);
}

void SetLevel(Level level) { current_level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(current_level.load()); }
bool IsEnabled(Level level) { return static_cast<int>(level) <= current_level.load(); }

void Log(Level level, std::string_view message, const Fields& fields) {
  if (level == Level::Fatal) Fatal(message, fields);
  if (level == Level::Panic) Panic(message, fields);
  if (IsEnabled(level)) Write(level, message, fields);
}

void Fatal(std::string_view message, const Fields& fields) {
  Write(Level::Fatal, message, fields);
  std::exit(1);
}

void Panic(std::string_view message, const Fields& fields) {
  Write(Level::Panic, message, fields);
  std::abort();
}

}  // namespace sealpost::log
