#include "ostrel/http/date.h"

#include <time.h>

#include <algorithm>
#include <ctime>

#include "ostrel/http/token.h"

namespace sealpost::ostrel {

namespace {

constexpr const char* kFixdate = "%a, %d %b %Y %H:%M:%S GMT";

}  // namespace

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, kFixdate, &utc);
  return std::string(text, n);
}

std::string_view CurrentHttpDate() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, kFixdate, &utc);
    last = now;
  }
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  const std::string copy(TrimOws(text));
  // IMF-fixdate, the obsolete RFC 850 form, and asctime.
  static constexpr const char* kForms[] = {kFixdate, "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(copy.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::time_t seconds = ::timegm(&tm);
    if (seconds == static_cast<std::time_t>(-1) && tm.tm_year != 69) continue;
    // Within the years the clock's nanoseconds can hold (1685 to 2255).
    seconds = std::clamp<std::time_t>(seconds, -9'000'000'000, 9'000'000'000);
    return std::chrono::system_clock::from_time_t(seconds);
  }
  return std::nullopt;
}

}  // namespace sealpost::ostrel
