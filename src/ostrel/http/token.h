#pragma once
// HTTP tokens: what a method or a header field name may consist of (visible
// ASCII except the delimiters), the case-insensitive compare and white-space
// trimming of names and values, and the line ends a field value must not
// carry onto the wire. A name that is no token, or a value with a line end,
// is how a handler or a peer would smuggle a field, so every path that reads
// or writes heads checks them here.

#include <algorithm>
#include <array>
#include <cstring>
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

// Field names and the tokens in their values compare without case. These
// run over every field of every message: plain ASCII, no locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// A non-empty run of token characters.
constexpr bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// A field value or list item without the optional white space (spaces and
// tabs) around it.
constexpr std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// CR or LF in a field value would end its line and let the rest pass for
// fields of its own: every path that writes heads writes them as spaces.
inline bool HasLineEnd(std::string_view value) {
  return std::memchr(value.data(), '\r', value.size()) != nullptr ||
         std::memchr(value.data(), '\n', value.size()) != nullptr;
}
inline void BlankLineEnds(char* begin, char* end) {
  std::replace_if(begin, end, [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

}  // namespace sealpost::ostrel
