#include "capture/prettyformatter.h"

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace sealpost::capture {
namespace {

// "2026-01-31 13:45:07.123456" in local time.
std::string LocalStamp() {
  const auto now = std::chrono::system_clock::now();
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(second);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - second).count();
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:06}", std::string_view(stamp, n), micros);
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

PrettyFormatter::PrettyFormatter(BufferedWriter::Sink sink, bool debug)
    : out_(kBufferSize, std::move(sink)), debug_(debug) {}

void PrettyFormatter::Format(std::string_view package, LogLevel level, std::source_location where,
                             std::span<const Value> values) {
  out_.Write(LocalStamp());
  if (debug_) out_.Write(fmt::format(" [{}:{}]", BaseName(where.file_name()), where.line()));
  out_.Write(fmt::format(" {} | ", Char(level)));
  if (!package.empty()) {
    out_.Write(package);
    out_.Write(": ");
  }
  const std::string text = Sprint(values);
  out_.Write(text);
  if (text.empty() || text.back() != '\n') out_.Write("\n");
  out_.Flush();
}

}  // namespace sealpost::capture
