#include <cstdint>
#include <string>

#include "config/config.h"

namespace sealpost::config {
namespace {

// Writes the fraction digits of value / 10^precision in front of out, without
// trailing zeros and without the point when the fraction is zero; returns the
// whole part.
std::uint64_t PrependFraction(std::string& out, std::uint64_t value, int precision) {
  bool significant = false;
  std::string digits;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    significant = significant || digit != '0';
    if (significant) digits.insert(digits.begin(), digit);
    value /= 10;
  }
  if (significant) out.insert(0, "." + digits);
  return value;
}

void PrependInteger(std::string& out, std::uint64_t value) { out.insert(0, std::to_string(value)); }

}  // namespace

std::string FormatDuration(Duration duration) {
  const std::int64_t count = duration.count();
  // The magnitude as unsigned, so that the most negative count has one too.
  std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  constexpr std::uint64_t kMicrosecond = 1000, kMillisecond = 1000'000, kSecond = 1000'000'000;
  std::string out;
  if (magnitude == 0) return "0s";
  if (magnitude < kSecond) {
    int precision = 0;
    if (magnitude < kMicrosecond) {
      out = "ns";
    } else if (magnitude < kMillisecond) {
      precision = 3;
      out = "\u00b5s";
    } else {
      precision = 6;
      out = "ms";
    }
    magnitude = PrependFraction(out, magnitude, precision);
    PrependInteger(out, magnitude);
  } else {
    out = "s";
    magnitude = PrependFraction(out, magnitude, 9);
    PrependInteger(out, magnitude % 60);
    magnitude /= 60;
    if (magnitude > 0) {
      out.insert(0, "m");
      PrependInteger(out, magnitude % 60);
      magnitude /= 60;
      if (magnitude > 0) {
        out.insert(0, "h");
        PrependInteger(out, magnitude);
      }
    }
  }
  if (count < 0) out.insert(0, "-");
  return out;
}

}  // namespace sealpost::config
