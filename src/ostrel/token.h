#pragma once
// HTTP tokens: what a method or a header field name may consist of (visible
// ASCII except the delimiters). A name that is no token is how a handler or
// a peer would smuggle a field, so every path that reads or writes heads
// checks names against this one table.

#include <array>
#include <string_view>

namespace sealpost::ostrel {

inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '!'; c < 0x7f; ++c) {
    table[static_cast<std::size_t>(c)] =
        std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
  }
  return table;
}();

constexpr bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// A non-empty run of token characters.
constexpr bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

}  // namespace sealpost::ostrel
