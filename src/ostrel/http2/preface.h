#pragma once
// The client connection preface that opens every HTTP/2 connection, and the
// rule that tells it from an HTTP/1 request by a connection's first bytes
// (an HTTP/1 method never starts with "PRI * HTTP/2.0").
//
//   if (auto h2 = StartsWithPreface(first); h2 && *h2) serve HTTP/2

#include <algorithm>
#include <optional>
#include <string_view>

namespace sealpost::ostrel::http2 {

inline constexpr std::string_view kConnectionPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// True when first holds the whole preface, false when it cannot be its
// start, nothing while it is a beginning of it (or empty).
inline std::optional<bool> StartsWithPreface(std::string_view first) {
  const std::size_t common = std::min(first.size(), kConnectionPreface.size());
  if (first.substr(0, common) != kConnectionPreface.substr(0, common)) return false;
  if (common == kConnectionPreface.size()) return true;
  return std::nullopt;
}

}  // namespace sealpost::ostrel::http2
